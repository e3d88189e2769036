// The page-side half of the command channel, injected into the top frame of
// every window before the page's own scripts run.
#pragma once

#include <string>
#include <string_view>

namespace korvane::host::gtk {

// The name of the script message handler the bridge posts to.
inline constexpr const char* kChannelName = "korvane";

// The bridge for one window. `secret` ties the messages to this script: it
// is written into the message text by string concatenation only, so no page
// code (no toJSON, no patched prototype) ever sees it, and frames that the
// script is not injected into cannot produce it.
inline std::string bridge_script(std::string_view secret) {
    static constexpr std::string_view kBefore = R"js((function () {
  'use strict';
  if (window.__KORVANE__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.)js";
    static constexpr std::string_view kMiddle = R"js(;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var toText = String;
  var rejected = Promise.reject.bind(Promise);
  var defineProperty = Object.defineProperty;
  var freeze = Object.freeze;
  var listeners = new Map();
  var secret = ")js";
    static constexpr std::string_view kAfter = R"js(";

  function invoke(command, args) {
    var text;
    try {
      var argsText = args === undefined || args === null ? '{}' : stringify(args);
      if (typeof argsText !== 'string') argsText = '{}';
      text = '{"n":"' + secret + '","cmd":' + stringify(toText(command)) + ',"args":' + argsText + '}';
    } catch (error) {
      return rejected(toText(error && error.message || error));
    }
    return post(text).then(function (answer) {
      var reply = parse(answer);
      if (reply.ok) return reply.value;
      throw reply.error;
    });
  }

  function listen(event, handler) {
    return invoke('event:listen', { event: event }).then(function (id) {
      listeners.set(id, handler);
      return function unlisten() {
        listeners.delete(id);
        return invoke('event:unlisten', { event: event, id: id });
      };
    });
  }

  function emit(event, payload) {
    return invoke('event:emit', {
      event: event,
      payload: stringify(payload === undefined ? null : payload),
    });
  }

  function dispatch(id, event, payloadText) {
    var handler = listeners.get(id);
    if (!handler) return;
    var payload = null;
    try { payload = parse(payloadText); } catch (ignored) {}
    try {
      handler({ event: event, id: id, payload: payload });
    } catch (error) {
      setTimeout(function () { throw error; });
    }
  }

  defineProperty(window, '__KORVANE__', {
    value: freeze({ invoke: invoke, listen: listen, emit: emit }),
  });
  defineProperty(window, '__KORVANE_DISPATCH__', { value: dispatch });
})();
)js";
    std::string out;
    out.reserve(kBefore.size() + kMiddle.size() + kAfter.size() + 64);
    out += kBefore;
    out += kChannelName;
    out += kMiddle;
    out += secret;
    out += kAfter;
    return out;
}

}  // namespace korvane::host::gtk
