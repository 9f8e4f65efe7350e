// Post hook: lets a panel page of the application's own origin send a message
// to the front end. The framework's invocation object exists only in the
// application's own pages, so everywhere else this does nothing.
window.__OV_BROWSER_POST__ = function (raw) {
  var api = window.__RIDAVAVOVIZ__;
  if (api && typeof api.invoke === "function") {
    try {
      var sent = api.invoke("browser_panel_message", { raw: String(raw) });
      if (sent && typeof sent.catch === "function") sent.catch(function () {});
    } catch (e) {}
  }
};
