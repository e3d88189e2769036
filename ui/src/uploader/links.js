// The pages the uploader view hands to the system browser. Each must lie
// within the application's browser-open scope: the help page as written
// here, the web app's page on the web app's origin as the application is
// configured (see webOrigin in native.js).
export const API_KEY_HELP_URL = 'https://help.korvane.cloud/en/article/korvane-cloud-rest-api';
export const LABORATORIES_PATH = '/sections/cockpit/laboratories';

// A page of the web app at `origin` ("https://app.example" or with a final "/").
export function webAppUrl(origin, path) {
  return String(origin).replace(/\/+$/, '') + path;
}
