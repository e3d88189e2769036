// The two pages the uploader view hands to the system browser. Both must lie
// within the application's browser-open scope, exactly as written here.
export const API_KEY_HELP_URL = 'https://help.korvane.cloud/en/article/korvane-cloud-rest-api';
export const LABORATORIES_URL = 'https://app.quarn.korvane.cloud/sections/cockpit/laboratories';
