// The proxy page of an MCP tool's view: runs in a frame of the application's
// page, holds the view in a sandboxed inner frame (always an opaque origin)
// and relays JSON-RPC 2.0 messages both ways. It interprets one notification
// only: the one that tells it to load the view, whose HTML always comes from
// the scheme with its policy header, never from the message.
(function () {
  if (window.top === window) throw new Error("mcp-app proxy must run inside an iframe");
  var isolated = false;
  try {
    void window.top.document;
  } catch (e) {
    isolated = true;
  }
  if (!isolated) throw new Error("mcp-app proxy is not isolated from its host");

  var KEPT = ["allow-scripts", "allow-forms", "allow-modals", "allow-popups", "allow-downloads"];
  var FEATURES = [["camera", "camera"], ["microphone", "microphone"], ["geolocation", "geolocation"],
    ["clipboardWrite", "clipboard-write"]];

  var hostOrigin = null;
  if (document.referrer) {
    try {
      hostOrigin = new URL(document.referrer).origin;
    } catch (e) {
      hostOrigin = null;
    }
  }
  var target = hostOrigin || "*";

  var inner = document.createElement("iframe");
  inner.setAttribute("sandbox", "allow-scripts");
  inner.setAttribute("referrerpolicy", "no-referrer");
  inner.setAttribute("title", "Tool interface");
  document.body.appendChild(inner);
  var loaded = false;

  function sandboxTokens(text) {
    var out = [];
    String(text).split(/\s+/).forEach(function (token) {
      if (KEPT.indexOf(token) >= 0 && out.indexOf(token) < 0) out.push(token);
    });
    if (out.indexOf("allow-scripts") < 0) out.push("allow-scripts");
    return out.join(" ");
  }

  function load(params) {
    if (loaded) return;
    loaded = true;
    params = params && typeof params === "object" ? params : {};
    if (typeof params.sandbox === "string") inner.setAttribute("sandbox", sandboxTokens(params.sandbox));
    if (params.permissions !== undefined && params.permissions !== null) {
      var allowed = FEATURES.filter(function (f) { return params.permissions[f[0]]; }).map(function (f) { return f[1]; });
      if (allowed.length) inner.setAttribute("allow", allowed.join("; "));
    }
    inner.src = window.location.href.replace(/\/proxy(\?.*)?$/, "/view");
  }

  window.addEventListener("message", function (event) {
    if (event.source === window.parent) {
      if (hostOrigin && event.origin !== hostOrigin) return;
      var data = event.data;
      if (data && typeof data === "object" && data.method === "ui/notifications/sandbox-resource-ready") {
        load(data.params || {});
        return;
      }
      if (inner.contentWindow) inner.contentWindow.postMessage(data, "*");
      return;
    }
    if (event.source === inner.contentWindow) {
      var reply = event.data;
      if (reply && typeof reply === "object" && reply.jsonrpc === "2.0") window.parent.postMessage(reply, target);
    }
  });

  window.parent.postMessage({ jsonrpc: "2.0", method: "ui/notifications/sandbox-proxy-ready", params: {} }, target);
})();
