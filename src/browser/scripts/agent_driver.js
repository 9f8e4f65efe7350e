// Agent driver: lets the agent observe and operate an ordinary page without
// seeing its HTML. A snapshot numbers the page's interactive elements and
// collects its visible text; actions name elements by number. Controlled
// gestures run under the Computer Use control epoch that the core pushes in
// (controlState) and stop as soon as it changes or pauses. Links and
// window.open stay inside the panel.
(function () {
  if (window.__OV_AGENT__) return;

  var STOPPED = "Browser control was stopped. Observe the page before a new action.";
  var REFUSED = "Browser control is paused or changed";
  var BUSY = "A browser gesture is still finishing; observe before trying again";
  var OUTSIDE = "Choose a point inside the visible browser viewport";
  var DURATION = "Gesture duration must be between 100 and 2000 milliseconds";
  var NO_TARGET = "No visible browser target at this point";
  var GONE = "Browser target is no longer visible";
  var CHANGED = "The target changed; snapshot again";

  var TICKET_LIFE = 10000;
  var MAX_CANCELLED = 1000;
  var MAX_ELEMENTS = 400;
  var MAX_NODES = 4000;
  var MAX_REGIONS = 80;
  var MAX_LEVELS = 80;
  var STEP = 16;
  var MARKER_LINGER = 900;
  var TOP = "2147483647";

  var INTERACTIVE_TAGS = ["a", "button", "input", "select", "textarea", "details", "summary", "option"];
  var INTERACTIVE_ROLES = ["button", "link", "menu", "menubar", "menuitem", "menuitemradio", "menuitemcheckbox",
    "radio", "checkbox", "tab", "switch", "slider", "spinbutton", "combobox", "searchbox", "textbox", "listbox",
    "option", "scrollbar"];
  var INTERACTIVE_CURSORS = ["pointer", "move", "grab", "grabbing", "cell", "copy", "alias", "all-scroll",
    "col-resize", "context-menu", "crosshair", "e-resize", "ew-resize", "n-resize", "ne-resize", "nesw-resize",
    "ns-resize", "nw-resize", "nwse-resize", "row-resize", "s-resize", "se-resize", "sw-resize", "vertical-text",
    "w-resize", "zoom-in", "zoom-out"];
  var PASSIVE_CURSORS = ["not-allowed", "no-drop", "wait", "progress", "initial", "inherit"];
  var REPORTED = ["title", "type", "checked", "name", "role", "value", "contenteditable", "placeholder", "alt",
    "aria-label", "aria-expanded", "data-state", "href", "selected"];
  var PALETTE = ["#EA4335", "#4285F4", "#34A853", "#FF9800", "#9C27B0", "#00BCD4", "#E91E63", "#3F51B5",
    "#795548", "#607D8B"];
  var OVERLAY_ID = "ov-browser-overlay-root";
  var SELECT_ID = "ov-browser-select-root";
  var POINTER_ATTR = "data-orvella-pointer";
  var ARROW = "M4 3 Q3 2 3 5 L4 31 Q4 34 7 31 L13 25 L19 37 Q20 39 23 37 L25 36 Q27 35 25 32 L19 21 L29 20 " +
    "Q32 20 29 17 Z";

  var control = { epoch: 0, paused: false };
  var active = null;
  var cancelled = [];
  var marker = null;
  var markerTimer = null;
  var pointer = null;
  var index = new Map();
  var labels = new Map();
  var selection = null;

  function wait(ms) {
    return new Promise(function (resolve) { setTimeout(resolve, ms); });
  }
  function messageOf(e) {
    return e && typeof e.message === "string" ? e.message : String(e);
  }
  function collapse(text) {
    return String(text == null ? "" : text).replace(/\s+/g, " ").trim();
  }
  function renderedText(el) {
    if (!el) return "";
    var text = typeof el.innerText === "string" ? el.innerText : el.textContent;
    return text == null ? "" : String(text);
  }
  function setRenderedText(el, text) {
    if ("innerText" in el) el.innerText = text;
    else el.textContent = text;
  }
  // Editable content, inherited editability included (read from the
  // attribute where the engine does not say).
  function contentEditable(el) {
    if (!el || el.nodeType !== 1) return false;
    if (typeof el.isContentEditable === "boolean") return el.isContentEditable;
    for (var up = el; up && up.nodeType === 1; up = up.parentElement) {
      var value = up.getAttribute("contenteditable");
      if (value === "" || value === "true" || value === "plaintext-only") return true;
      if (value === "false") return false;
    }
    return false;
  }
  function isSafeInteger(n) {
    return typeof n === "number" && Number.isSafeInteger(n);
  }

  // ---- navigation stays in the panel ----

  function navigateHere(address) {
    try {
      window.location.assign(address);
    } catch (e) {
      window.location.href = address;
    }
  }
  function isWebAddress(text) {
    return /^https?:\/\//i.test(String(text));
  }
  // One copy of the driver runs in the page's world and one in the core's
  // private world (where the private channel exists): the page's copy alone
  // keeps the page's links in the panel, so a link is followed once.
  var privateWorld = false;
  try {
    privateWorld = !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvellaPrivate);
  } catch (e) {}
  if (!privateWorld) document.addEventListener("click", function (event) {
    if (event.metaKey || event.ctrlKey || event.shiftKey || event.button !== 0) return;
    var start = event.target && event.target.closest ? event.target : null;
    var link = start ? start.closest("a[href]") : null;
    if (!link) return;
    var target = link.getAttribute("target") || "";
    if (!/^_(blank|new)$/i.test(target)) return;
    var address = link.href;
    if (!isWebAddress(address)) return;
    event.preventDefault();
    event.stopPropagation();
    navigateHere(address);
  }, true);
  var pageOpen = window.open;
  window.open = function (address) {
    if (address != null && isWebAddress(address)) {
      navigateHere(String(address));
      return null;
    }
    try {
      return pageOpen.apply(window, arguments);
    } catch (e) {
      return null;
    }
  };

  // ---- control gating ----

  function check(ticket) {
    if (!ticket) return;
    if (ticket.cancelled || control.paused || ticket.epoch !== control.epoch || Date.now() > ticket.deadline) {
      throw new Error(STOPPED);
    }
  }

  async function controlled(epoch, id, action) {
    if (typeof id !== "string" || cancelled.indexOf(id) >= 0 || !isSafeInteger(epoch) || epoch < control.epoch ||
        (epoch === control.epoch && control.paused)) {
      throw new Error(REFUSED);
    }
    if (active) throw new Error(BUSY);
    control.epoch = epoch;
    control.paused = false;
    var ticket = { id: id, epoch: epoch, cancelled: false, deadline: Date.now() + TICKET_LIFE };
    active = ticket;
    try {
      check(ticket);
      return await action();
    } finally {
      if (active === ticket) active = null;
    }
  }

  function controlState(epoch, paused) {
    if (!isSafeInteger(epoch) || epoch < control.epoch) return;
    if (paused || epoch !== control.epoch) {
      if (active) active.cancelled = true;
      hideMarker();
    }
    control.epoch = epoch;
    control.paused = !!paused;
  }

  function cancelControl(id) {
    if (typeof id !== "string") return;
    cancelled.push(id);
    while (cancelled.length > MAX_CANCELLED) cancelled.shift();
    if (active && active.id === id) {
      active.cancelled = true;
      hideMarker();
    }
  }

  // ---- pointer marker ----

  function hideMarker() {
    if (markerTimer) clearTimeout(markerTimer);
    markerTimer = null;
    if (marker && marker.parentNode) marker.parentNode.removeChild(marker);
    marker = null;
  }

  function showMarker(x, y, ticket) {
    check(ticket);
    if (!marker) {
      marker = document.createElement("div");
      marker.setAttribute(POINTER_ATTR, "");
      marker.setAttribute("aria-hidden", "true");
      marker.style.cssText = "position:fixed;left:0;top:0;width:34px;height:42px;pointer-events:none;" +
        "z-index:" + TOP + ";filter:drop-shadow(0 0 9px #8075c9);";
      marker.innerHTML = '<svg width="34" height="42" viewBox="0 0 34 42" xmlns="http://www.w3.org/2000/svg">' +
        '<path d="' + ARROW + '" fill="#24282b" stroke="#ffffff" stroke-width="2" stroke-linejoin="round"/></svg>';
      document.documentElement.appendChild(marker);
    }
    marker.style.transform = "translate(" + (x - 3) + "px, " + (y - 2) + "px)";
    pointer = { x: x, y: y };
    if (markerTimer) clearTimeout(markerTimer);
    markerTimer = setTimeout(hideMarker, MARKER_LINGER);
  }

  function viewportPoint(x, y) {
    if (!(typeof x === "number" && typeof y === "number" && isFinite(x) && isFinite(y) && x >= 0 && y >= 0 &&
          x < window.innerWidth && y < window.innerHeight)) {
      throw new Error(OUTSIDE);
    }
  }

  // ---- events ----

  function hasPointerEvents() {
    return typeof window.PointerEvent === "function";
  }
  function eventInit(x, y, buttons, bubbles) {
    return { bubbles: bubbles, cancelable: true, composed: true, view: window, clientX: x, clientY: y, button: 0,
      buttons: buttons, detail: 1, pointerId: 1, pointerType: "mouse", isPrimary: true };
  }
  function fire(target, Kind, type, x, y, buttons, bubbles) {
    return target.dispatchEvent(new Kind(type, eventInit(x, y, buttons, bubbles)));
  }
  // Sends "pointer" + name and, unless switched off, "mouse" + name; true
  // when the page accepted the pointer event.
  function pointerPair(name, target, x, y, buttons, compat) {
    var accepted = true;
    if (hasPointerEvents()) accepted = fire(target, window.PointerEvent, "pointer" + name, x, y, buttons, true);
    if (compat && !(name === "down" && !accepted)) fire(target, window.MouseEvent, "mouse" + name, x, y, buttons, true);
    return accepted;
  }

  async function gesture(from, to, duration, dragging) {
    var ticket = active;
    check(ticket);
    if (duration === undefined || duration === null) duration = dragging ? 500 : 200;
    if (!(Number.isInteger(duration) && duration >= 100 && duration <= 2000)) throw new Error(DURATION);
    var target = document.elementFromPoint(from.x, from.y);
    if (!target) throw new Error(NO_TARGET);
    var last = { x: from.x, y: from.y };
    var compat = true;
    try {
      showMarker(from.x, from.y, ticket);
      if (dragging) compat = pointerPair("down", target, from.x, from.y, 1, true);
      var started = Date.now();
      for (;;) {
        await wait(STEP);
        check(ticket);
        if (document.hidden || !target.isConnected) throw new Error(GONE);
        var progress = Math.min(1, (Date.now() - started) / duration);
        var x = from.x + (to.x - from.x) * progress;
        var y = from.y + (to.y - from.y) * progress;
        viewportPoint(x, y);
        showMarker(x, y, ticket);
        last = { x: x, y: y };
        if (dragging) {
          pointerPair("move", target, x, y, 1, compat);
        } else {
          pointerPair("move", document.elementFromPoint(x, y) || target, x, y, 0, compat);
        }
        if (progress >= 1) break;
      }
      return { ok: true, message: dragging ? "drag input dispatched" : "pointer moved", x: to.x, y: to.y };
    } finally {
      if (dragging) pointerPair("up", target, last.x, last.y, 0, compat);
      if (ticket && ticket.cancelled) hideMarker();
    }
  }

  async function move(x, y, duration) {
    viewportPoint(x, y);
    var start = pointer && pointer.x < window.innerWidth && pointer.y < window.innerHeight ? pointer : { x: x, y: y };
    return gesture({ x: start.x, y: start.y }, { x: x, y: y }, duration, false);
  }

  async function drag(fromX, fromY, toX, toY, duration) {
    viewportPoint(fromX, fromY);
    viewportPoint(toX, toY);
    return gesture({ x: fromX, y: fromY }, { x: toX, y: toY }, duration, true);
  }

  // ---- what counts as interactive and visible ----

  function styleOf(el) {
    try {
      return window.getComputedStyle(el);
    } catch (e) {
      return null;
    }
  }
  function isInteractive(el) {
    var style = styleOf(el);
    var cursor = style ? style.cursor : "";
    if (INTERACTIVE_CURSORS.indexOf(cursor) >= 0) return true;
    var tag = el.tagName.toLowerCase();
    if (INTERACTIVE_TAGS.indexOf(tag) >= 0) {
      return !(PASSIVE_CURSORS.indexOf(cursor) >= 0 || el.disabled === true || el.readOnly === true ||
               el.inert === true || el.hasAttribute("disabled") || el.hasAttribute("readonly"));
    }
    if (tag === "label" && el.control && !el.control.disabled) return true;
    var role = el.getAttribute("role");
    if (role && INTERACTIVE_ROLES.indexOf(role) >= 0) return true;
    if (el.getAttribute("contenteditable") === "true" || contentEditable(el)) return true;
    if (el.hasAttribute("onclick") || typeof el.onclick === "function") return true;
    if (el !== document.body && typeof el.tabIndex === "number" && el.tabIndex >= 0 && el.hasAttribute("tabindex")) {
      return true;
    }
    return false;
  }
  function isVisible(el) {
    var box = el.getBoundingClientRect();
    if (!(box.width > 0 && box.height > 0)) return false;
    var style = styleOf(el);
    if (!style) return false;
    var opacity = style.opacity === "" || style.opacity == null ? 1 : Number(style.opacity);
    if (style.visibility === "hidden" || style.display === "none" || opacity === 0) return false;
    return !(box.bottom < 0 || box.top > window.innerHeight || box.right < 0 || box.left > window.innerWidth);
  }
  function labelText(el) {
    var candidates = [el.getAttribute("aria-label"), el.getAttribute("placeholder"), el.getAttribute("title"),
      el.value == null ? "" : String(el.value), renderedText(el), el.textContent];
    for (var i = 0; i < candidates.length; i++) {
      var text = collapse(candidates[i]);
      if (text) return text.slice(0, 120);
    }
    return "";
  }
  function attributesOf(el) {
    var out = {};
    REPORTED.forEach(function (name) {
      if (name === "contenteditable" && contentEditable(el)) {
        out[name] = "true";
        return;
      }
      var value = el.getAttribute(name);
      if (value != null && value !== "") out[name] = String(value).slice(0, 160);
    });
    return out;
  }
  function boundsOf(box) {
    return { x: box.left, y: box.top, width: box.width, height: box.height };
  }
  function isEditable(el) {
    var tag = el.tagName.toLowerCase();
    if (tag === "input" || tag === "textarea" || tag === "select") return true;
    return contentEditable(el) && !contentEditable(el.parentElement);
  }
  function insideInteractive(el) {
    for (var up = el.parentElement; up && up !== document.body && up !== document.documentElement;
         up = up.parentElement) {
      if (isInteractive(up) && isVisible(up)) return true;
    }
    return false;
  }

  // ---- text ----

  function pageText(max) {
    var limit = typeof max === "number" && max > 0 ? max : 8000;
    var whole = renderedText(document.body).replace(/\n{3,}/g, "\n\n");
    return { text: whole.slice(0, limit), truncated: whole.length > limit };
  }

  function textRegions() {
    var regions = [];
    var state = { visited: 0, clipped: false };
    var overlays = [OVERLAY_ID, SELECT_ID];
    function skipped(el, style) {
      if (!style) return true;
      var tag = el.tagName.toLowerCase();
      if (["script", "style", "noscript", "template", "iframe", "canvas"].indexOf(tag) >= 0) return true;
      if (overlays.indexOf(el.id) >= 0 || el.hasAttribute(POINTER_ATTR)) return true;
      if (el.hidden || el.inert || el.getAttribute("aria-hidden") === "true") return true;
      if (style.display === "none" || style.visibility === "hidden" || style.visibility === "collapse") return true;
      if (style.contentVisibility === "hidden" || Number(style.opacity === "" ? 1 : style.opacity) === 0) return true;
      return INTERACTIVE_TAGS.indexOf(tag) >= 0 || isInteractive(el);
    }
    function narrow(clip, box, style) {
      var out = { left: clip.left, top: clip.top, right: clip.right, bottom: clip.bottom };
      var cuts = ["hidden", "clip", "scroll", "auto"];
      if (cuts.indexOf(style.overflowX || style.overflow) >= 0) {
        out.left = Math.max(out.left, box.left);
        out.right = Math.min(out.right, box.right);
      }
      if (cuts.indexOf(style.overflowY || style.overflow) >= 0) {
        out.top = Math.max(out.top, box.top);
        out.bottom = Math.min(out.bottom, box.bottom);
      }
      return out;
    }
    function textNode(node, clip) {
      var data = node.data || "";
      var head = data.slice(0, 2048);
      var first = head.search(/\S/);
      if (first < 0) return;
      var taken = head.slice(first, first + 120);
      var text = collapse(taken);
      if (!text) return;
      if (first + taken.length < data.length) state.clipped = true;
      var box = null;
      if (typeof document.createRange === "function") {
        var range = document.createRange();
        try {
          range.setStart(node, first);
          range.setEnd(node, first + taken.length);
          if (typeof range.getBoundingClientRect === "function") box = range.getBoundingClientRect();
        } catch (e) {}
      }
      if (!box && node.parentElement) box = node.parentElement.getBoundingClientRect();
      if (!box) return;
      var left = Math.max(box.left, clip.left), top = Math.max(box.top, clip.top);
      var right = Math.min(box.right, clip.right), bottom = Math.min(box.bottom, clip.bottom);
      if (!(isFinite(left) && isFinite(top) && isFinite(right) && isFinite(bottom)) || right <= left ||
          bottom <= top) {
        return;
      }
      regions.push({ text: text, bounds: { x: left, y: top, width: right - left, height: bottom - top } });
    }
    function walk(el, clip, level) {
      if (state.visited >= MAX_NODES || regions.length >= MAX_REGIONS) return;
      state.visited++;
      var style = styleOf(el);
      if (skipped(el, style)) return;
      var inner = narrow(clip, el.getBoundingClientRect(), style);
      if (inner.right <= inner.left || inner.bottom <= inner.top) return;
      if (level >= MAX_LEVELS) {
        state.clipped = true;
        return;
      }
      for (var child = el.firstChild; child; child = child.nextSibling) {
        if (state.visited >= MAX_NODES || regions.length >= MAX_REGIONS) break;
        if (child.nodeType === 1) {
          walk(child, inner, level + 1);
        } else if (child.nodeType === 3) {
          state.visited++;
          textNode(child, inner);
        }
      }
    }
    if (document.body) {
      walk(document.body, { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight }, 1);
    }
    if (state.visited >= MAX_NODES || regions.length >= MAX_REGIONS) state.clipped = true;
    return { regions: regions.slice(0, MAX_REGIONS), clipped: state.clipped };
  }

  // ---- highlights ----

  function overlayRoot(id) {
    var root = document.getElementById(id);
    if (!root) {
      root = document.createElement("div");
      root.id = id;
      root.style.cssText = "position:fixed;left:0;top:0;width:100vw;height:100vh;pointer-events:none;z-index:" + TOP;
      document.documentElement.appendChild(root);
    }
    return root;
  }
  function removeHighlights() {
    var root = document.getElementById(OVERLAY_ID);
    if (root) root.innerHTML = "";
  }
  function drawHighlights() {
    var root = overlayRoot(OVERLAY_ID);
    root.innerHTML = "";
    index.forEach(function (el, n) {
      var box = el.getBoundingClientRect();
      if (!(box.width > 0 && box.height > 0)) return;
      var colour = PALETTE[n % PALETTE.length];
      var frame = document.createElement("div");
      frame.style.cssText = "position:fixed;box-sizing:border-box;border:2px solid " + colour + ";left:" + box.left +
        "px;top:" + box.top + "px;width:" + box.width + "px;height:" + box.height + "px;";
      var tag = document.createElement("div");
      tag.textContent = String(n);
      tag.style.cssText = "position:fixed;color:#fff;background:" + colour + ";font:11px system-ui,sans-serif;" +
        "padding:0 3px;left:" + box.left + "px;top:" + Math.max(0, box.top - 16) + "px;";
      root.appendChild(frame);
      root.appendChild(tag);
    });
  }
  function highlight(on) {
    if (on) drawHighlights();
    else removeHighlights();
    return { ok: true };
  }

  // ---- snapshot and actions ----

  function snapshot(options) {
    index = new Map();
    labels = new Map();
    var elements = [];
    var all = document.getElementsByTagName("*");
    for (var i = 0; i < all.length && elements.length < MAX_ELEMENTS; i++) {
      var el = all[i];
      if (el.id === OVERLAY_ID || el.id === SELECT_ID || el.hasAttribute(POINTER_ATTR)) continue;
      if (!isInteractive(el) || !isVisible(el)) continue;
      if (!isEditable(el) && insideInteractive(el)) continue;
      var n = elements.length;
      var label = labelText(el);
      index.set(n, el);
      labels.set(n, label || el.tagName.toLowerCase());
      elements.push({ i: n, tag: el.tagName.toLowerCase(), text: label, attrs: attributesOf(el),
        bounds: boundsOf(el.getBoundingClientRect()) });
    }
    if (options && options.highlight === true) drawHighlights();
    else removeHighlights();
    var regions = textRegions();
    var root = document.documentElement;
    return {
      url: window.location.href,
      title: document.title,
      viewport: { width: window.innerWidth, height: window.innerHeight },
      scrollY: Math.round(window.scrollY || 0),
      scrollHeight: Math.round(root ? root.scrollHeight : 0),
      elements: elements,
      textRegions: regions.regions,
      textRegionsClipped: regions.clipped,
      text: pageText(2500).text,
      ready: document.readyState,
    };
  }

  function missing(n) {
    return { ok: false, message: "no element at index " + n + " (snapshot first)" };
  }
  function nameOf(n) {
    return labels.get(n) || "element " + n;
  }
  function centreOf(el) {
    var box = el.getBoundingClientRect();
    return { x: box.left + box.width / 2, y: box.top + box.height / 2 };
  }
  async function bringIntoView(el) {
    var box = el.getBoundingClientRect();
    if (box.bottom < 0 || box.top > window.innerHeight) {
      if (typeof el.scrollIntoView === "function") el.scrollIntoView({ block: "center", behavior: "instant" });
      await wait(80);
    }
  }

  async function click(n) {
    var ticket = active;
    var el = index.get(n);
    if (!el) return missing(n);
    var link = null;
    var target = null;
    try {
      await bringIntoView(el);
      await wait(60);
      check(ticket);
      if (!el.isConnected) throw new Error(CHANGED);
      var candidate = el.closest ? el.closest("a") : null;
      if (candidate && /^_(blank|new)$/i.test(candidate.getAttribute("target") || "")) {
        link = candidate;
        target = candidate.getAttribute("target");
        link.setAttribute("target", "_self");
      }
      var centre = centreOf(el);
      viewportPoint(centre.x, centre.y);
      showMarker(centre.x, centre.y, ticket);
      var x = centre.x, y = centre.y;
      var pointerEvents = hasPointerEvents();
      if (pointerEvents) {
        fire(el, window.PointerEvent, "pointerover", x, y, 0, true);
        fire(el, window.PointerEvent, "pointerenter", x, y, 0, false);
      }
      fire(el, window.MouseEvent, "mouseover", x, y, 0, true);
      fire(el, window.MouseEvent, "mouseenter", x, y, 0, false);
      var down = pointerEvents ? fire(el, window.PointerEvent, "pointerdown", x, y, 1, true) : true;
      var mouseDown = false;
      if (down || !pointerEvents) {
        mouseDown = fire(el, window.MouseEvent, "mousedown", x, y, 1, true);
        if (mouseDown && typeof el.focus === "function") el.focus();
      }
      var up = pointerEvents ? fire(el, window.PointerEvent, "pointerup", x, y, 0, true) : true;
      if (up || !pointerEvents) fire(el, window.MouseEvent, "mouseup", x, y, 0, true);
      fire(el, pointerEvents ? window.PointerEvent : window.MouseEvent, "click", x, y, 0, true);
      await wait(150);
      return { ok: true, message: "click input dispatched to " + nameOf(n) };
    } catch (e) {
      return { ok: false, message: "click failed: " + messageOf(e) };
    } finally {
      if (link) link.setAttribute("target", target);
    }
  }

  function valueSetter(el) {
    var proto = Object.getPrototypeOf(el);
    var descriptor = proto ? Object.getOwnPropertyDescriptor(proto, "value") : null;
    return descriptor && descriptor.set ? descriptor.set : null;
  }
  function inputEvent(type, inputType, data) {
    if (typeof window.InputEvent === "function") {
      return new window.InputEvent(type, { bubbles: true, inputType: inputType, data: data });
    }
    return new window.Event(type, { bubbles: true });
  }

  async function type(n, text) {
    var ticket = active;
    var el = index.get(n);
    if (!el) return missing(n);
    var tag = el.tagName.toLowerCase();
    if (tag !== "input" && tag !== "textarea" && !contentEditable(el)) {
      return { ok: false, message: "element " + n + " is not a text field" };
    }
    try {
      text = String(text);
      await bringIntoView(el);
      check(ticket);
      if (typeof el.focus === "function") el.focus();
      await wait(60);
      check(ticket);
      if (!el.isConnected) throw new Error(CHANGED);
      var centre = centreOf(el);
      showMarker(centre.x, centre.y, ticket);
      if (tag !== "input" && tag !== "textarea") {
        setRenderedText(el, "");
        el.dispatchEvent(inputEvent("input", "deleteContent", null));
        setRenderedText(el, text);
        el.dispatchEvent(inputEvent("input", "insertText", text));
        el.dispatchEvent(new window.Event("change", { bubbles: true }));
      } else {
        var setter = valueSetter(el);
        if (setter) setter.call(el, text);
        else el.value = text;
        el.dispatchEvent(new window.Event("input", { bubbles: true }));
        el.dispatchEvent(new window.Event("change", { bubbles: true }));
      }
      await wait(60);
      return { ok: true, message: "typed \"" + text + "\" into " + nameOf(n) };
    } catch (e) {
      return { ok: false, message: "type failed: " + messageOf(e) };
    }
  }

  function select(n, option) {
    check(active);
    var el = index.get(n);
    if (!el || el.tagName.toLowerCase() !== "select") {
      return { ok: false, message: "element " + n + " is not a <select>" };
    }
    var options = Array.prototype.slice.call(el.options);
    var chosen = null;
    for (var i = 0; i < options.length && !chosen; i++) {
      if ((options[i].text || "").trim() === option || options[i].value === option) chosen = options[i];
    }
    if (!chosen) {
      return { ok: false, message: "option not found; available: " +
        options.map(function (o) { return (o.text || "").trim(); }).join(" | ") };
    }
    el.value = chosen.value;
    el.dispatchEvent(new window.Event("change", { bubbles: true }));
    return { ok: true, message: "selected \"" + option + "\"" };
  }

  async function pressKey(key) {
    check(active);
    var target = document.activeElement || document.body;
    var init = { key: key, bubbles: true, cancelable: true };
    target.dispatchEvent(new window.KeyboardEvent("keydown", init));
    target.dispatchEvent(new window.KeyboardEvent("keyup", init));
    if (key === "Enter" && target.form && typeof target.form.requestSubmit === "function") {
      try {
        target.form.requestSubmit();
      } catch (e) {}
    }
    await wait(120);
    return { ok: true, message: "pressed " + key };
  }

  async function scroll(direction, px) {
    check(active);
    var amount = typeof px === "number" && px > 0 ? px : Math.round(window.innerHeight * 0.8);
    var by = { left: 0, top: 0 };
    if (direction === "left") by.left = -amount;
    else if (direction === "right") by.left = amount;
    else if (direction === "up") by.top = -amount;
    else if (direction === "down") by.top = amount;
    if (by.left || by.top) {
      try {
        window.scrollBy({ left: by.left, top: by.top, behavior: "instant" });
      } catch (e) {}
    }
    await wait(120);
    return { ok: true, message: "scrolled " + direction + " " + amount + "px", scrollY: Math.round(window.scrollY || 0) };
  }

  function text(max) {
    var read = pageText(max);
    return { url: window.location.href, title: document.title, text: read.text, truncated: read.truncated };
  }

  // ---- region selection ----

  function endSelection() {
    if (!selection) return;
    window.removeEventListener("keydown", selection.onKey, true);
    if (selection.root.parentNode) selection.root.parentNode.removeChild(selection.root);
    selection = null;
  }

  function selectRegion() {
    endSelection();
    return new Promise(function (resolve) {
      var root = document.createElement("div");
      root.id = SELECT_ID;
      root.style.cssText = "position:fixed;left:0;top:0;width:100vw;height:100vh;cursor:crosshair;" +
        "background:rgba(0,0,0,0.08);z-index:" + TOP;
      var box = document.createElement("div");
      box.style.cssText = "position:fixed;display:none;box-sizing:border-box;border:2px solid #4285F4;" +
        "background:rgba(66,133,244,0.12);";
      root.appendChild(box);
      var start = null;
      var current = null;
      function place(a, b) {
        current = { left: Math.min(a.x, b.x), top: Math.min(a.y, b.y), width: Math.abs(a.x - b.x),
          height: Math.abs(a.y - b.y) };
        box.style.display = "block";
        box.style.left = current.left + "px";
        box.style.top = current.top + "px";
        box.style.width = current.width + "px";
        box.style.height = current.height + "px";
      }
      root.addEventListener("mousedown", function (event) {
        event.preventDefault();
        start = { x: event.clientX, y: event.clientY };
        place(start, start);
      });
      root.addEventListener("mousemove", function (event) {
        if (start) place(start, { x: event.clientX, y: event.clientY });
      });
      root.addEventListener("mouseup", function (event) {
        if (!start) return;
        var end = { x: event.clientX, y: event.clientY };
        place(start, end);
        var area = current;
        if (area.width < 15 || area.height < 15) {
          area = { left: Math.max(0, end.x - 80), top: Math.max(0, end.y - 30), width: 160, height: 60 };
        }
        endSelection();
        var cx = area.left + area.width / 2, cy = area.top + area.height / 2;
        var hit = document.elementFromPoint(cx, cy);
        var sx = window.scrollX || 0, sy = window.scrollY || 0;
        resolve({
          url: window.location.href,
          title: document.title,
          area: { x: Math.round(area.left + sx), y: Math.round(area.top + sy), width: Math.round(area.width),
            height: Math.round(area.height) },
          viewportArea: { x: Math.round(area.left), y: Math.round(area.top), width: Math.round(area.width),
            height: Math.round(area.height) },
          viewport: { width: window.innerWidth, height: window.innerHeight, scrollX: sx, scrollY: sy },
          target: hit ? { tag: hit.tagName.toLowerCase(), text: collapse(renderedText(hit)).slice(0, 400) } : null,
        });
      });
      var onKey = function (event) {
        if (event.key !== "Escape") return;
        event.preventDefault();
        event.stopPropagation();
        endSelection();
        resolve(null);
      };
      window.addEventListener("keydown", onKey, true);
      selection = { root: root, onKey: onKey };
      document.documentElement.appendChild(root);
    });
  }

  function cancelSelectRegion() {
    endSelection();
    return { ok: true };
  }

  window.__OV_AGENT__ = {
    controlled: controlled,
    controlState: controlState,
    cancelControl: cancelControl,
    move: move,
    drag: drag,
    snapshot: snapshot,
    click: click,
    type: type,
    select: select,
    pressKey: pressKey,
    scroll: scroll,
    text: text,
    highlight: highlight,
    selectRegion: selectRegion,
    cancelSelectRegion: cancelSelectRegion,
  };
})();
