// The pages the page hands to the system browser or names in its texts. The
// first two must lie within the application's browser-open scope, exactly as
// written here.
export const QUARN_WEB_APP = 'https://app.quarn.korvane.cloud';
export const API_KEY_HELP_URL = 'https://help.korvane.cloud/en/article/korvane-cloud-rest-api';
export const LABORATORIES_URL = `${QUARN_WEB_APP}/sections/cockpit/laboratories`;
