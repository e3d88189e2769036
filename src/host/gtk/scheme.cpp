/*
 * Answers WebKit requests for the own scheme from an AppContext's embedded assets.
 * register_own_scheme installs serve as the scheme's handler with the context as its data, and
 * marks the scheme secure. serve runs for each request: it checks the origin and then either
 * builds a 200 response from the asset's body, MIME type and headers, or fails the request with a
 * not-found error.
 */
#include "host/gtk/scheme.h"

#include <libsoup/soup.h>

#include <optional>
#include <string>

#include "host/host.h"

namespace korvane::host::gtk {
namespace {

void serve(WebKitURISchemeRequest* request, gpointer data) {
    const auto& context = *static_cast<const manifest::AppContext*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // A null URI or path is treated as empty, so it simply finds nothing.
    const auto origin = manifest::url_origin(uri != nullptr ? uri : "");
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<manifest::ServedAsset> served;
    // Only the own origin is looked up; any other origin, or a path the context does not serve,
    // ends in G_IO_ERROR_NOT_FOUND.
    if (origin && *origin == kOwnOrigin) served = context.serve(path ? path : "");
    if (!served) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const auto size = static_cast<gint64>(served->body.size());
    // g_bytes_new copies the body, so the response does not depend on `served` after serve
    // returns; the local references are released once the request is finished.
    GBytes* bytes = g_bytes_new(served->body.data(), served->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : served->headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

void register_own_scheme(WebKitWebContext* web_context, const manifest::AppContext& context) {
    const std::string scheme(kOwnScheme);
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), &serve,
                                           const_cast<manifest::AppContext*>(&context), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
}

}  // namespace korvane::host::gtk
