// Injected into every load of the page before its own scripts: window.tarvel, the ready event
// and the one report of which page build came up. The shell replaces the quoted key below with
// this run's key, written as a JSON string.
(function () {
  var key = "__TARVEL_BRIDGE_KEY__";

  // The application answers with JSON text, which keeps the order of an object's members on
  // the way into the page.
  function invoke(cmd, args) {
    return window.webkit.messageHandlers.tarvel
      .postMessage({ key: key, cmd: cmd, args: args })
      .then(function (reply) {
        return typeof reply === "string" ? JSON.parse(reply) : reply;
      });
  }

  window.tarvel = {
    call: function (action, payload) {
      return invoke("call", { action: action, payload: payload === undefined ? null : payload });
    },
    snapshot: function () {
      return invoke("snapshot", { revisions: Array.prototype.slice.call(arguments) });
    },
    windowHidden: function () {
      return invoke("window_hidden", {});
    },
    platform: "Linux",
  };

  function ready() {
    window.dispatchEvent(new Event("tarvel-ready"));
  }
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", ready, { once: true });
  } else {
    setTimeout(ready, 0);
  }

  // Report once per load: as soon as the page is ready with a footer version, or after 20 s.
  var tries = 0;
  var timer = setInterval(function () {
    var element = document.querySelector(".foot-version");
    var version = (element && element.textContent) || "";
    var done = window.__tarvelReady === true && version !== "";
    if (done || ++tries >= 80) {
      clearInterval(timer);
      invoke("ui_mounted", {
        ready: window.__tarvelReady === true,
        ui: window.__tarvelBuild || null,
        version: version,
        // When the page drew its first snapshot (ms since 1970), which the tick comes after.
        drawn_at: typeof window.__tarvelFirstDrawn === "number" ? window.__tarvelFirstDrawn : null,
      });
    }
  }, 250);
})();
