// The page's only style sheet: the font faces of Source Sans 3 in the three
// weights the page uses, every subset, served from the own origin.
import '@fontsource/source-sans-3/400.css';
import '@fontsource/source-sans-3/600.css';
import '@fontsource/source-sans-3/700.css';
