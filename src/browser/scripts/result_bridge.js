// Result bridge: hands an evaluation's completion record to the core as
// result markers. Small records go inline; larger ones are kept here as base64
// and pulled by the core one 700-character chunk at a time, so that no marker
// exceeds 1 KB.
//
// The core evaluates in the panel view's private script world, where the
// markers go to that world's message channel: the page can neither reach this
// copy of the bridge nor post to the channel. In the page's own world, where
// the page may replace any of this, the markers go into the document title,
// which the core reads as a title and nothing more.
(function () {
  if (window.__OV_RESULT__) return;
  var PREFIX = "__OV_BROWSER_RESULT__:";
  var INLINE_LIMIT = 800;
  var CHUNK_SIZE = 700;

  var channel = null;
  try {
    var handlers = window.webkit && window.webkit.messageHandlers;
    if (handlers && handlers.orvellaPrivate) channel = handlers.orvellaPrivate;
  } catch (e) {}
  function send(marker) {
    if (channel) {
      channel.postMessage(marker);
    } else {
      document.title = marker;
    }
  }

  function utf8Base64(text) {
    var bytes = new TextEncoder().encode(text);
    var binary = "";
    for (var at = 0; at < bytes.length; at += 0x8000) {
      binary += String.fromCharCode.apply(null, bytes.subarray(at, at + 0x8000));
    }
    return btoa(binary);
  }

  window.__OV_RESULT__ = function (payload) {
    var id = payload && typeof payload.id === "string" ? payload.id : "";
    var json;
    try {
      json = JSON.stringify(payload);
    } catch (e) {
      send(PREFIX + JSON.stringify({
        id: id,
        ok: false,
        error: "serialize result failed: " + (e && e.message ? e.message : String(e)),
      }));
      return;
    }
    if (json.length <= INLINE_LIMIT) {
      send(PREFIX + json);
      return;
    }
    var encoded = utf8Base64(json);
    window.__OV_BUF__ = encoded;
    window.__OV_SIZE__ = CHUNK_SIZE;
    window.__OV_ID__ = id;
    var chunks = Math.max(1, Math.ceil(encoded.length / CHUNK_SIZE));
    send(PREFIX + JSON.stringify({ id: id, chunks: chunks, chunk_size: CHUNK_SIZE }));
  };

  window.__OV_CHUNK__ = function (n) {
    var size = window.__OV_SIZE__ || CHUNK_SIZE;
    var buffer = window.__OV_BUF__ || "";
    send(PREFIX + JSON.stringify({
      id: window.__OV_ID__ || "",
      chunk_seq: n,
      chunk_b64: buffer.substr(n * size, size),
    }));
  };
})();
