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

  // The page's first state is asked for while its own script is still loading, so that its
  // first requests find their answers waiting. A window in the tray asks for no snapshot (the
  // page does not poll then); an answer older than the page's poll interval, or one that a
  // change or a tray event has overtaken, is dropped and the page's request goes out itself.
  var early = { hidden: null, snapshot: null, answeredAt: 0, pageAsked: false, trayEvent: false };
  window.addEventListener("tarvel-changed", function () {
    early.snapshot = null;
  });
  window.addEventListener("tarvel-window", function () {
    early.trayEvent = true;
    early.hidden = null;
    early.snapshot = null;
  });
  try {
    early.hidden = invoke("window_hidden", {});
    early.hidden.then(
      function (hidden) {
        if (hidden !== false || early.trayEvent || early.pageAsked) return;
        var answer = invoke("snapshot", { revisions: [] });
        early.snapshot = answer;
        answer.then(
          function () {
            early.answeredAt = Date.now();
          },
          function () {
            if (early.snapshot === answer) early.snapshot = null;
          },
        );
      },
      function () {},
    );
  } catch (e) {
    early.hidden = null;
  }

  window.tarvel = {
    call: function (action, payload) {
      return invoke("call", { action: action, payload: payload === undefined ? null : payload });
    },
    snapshot: function () {
      var revisions = Array.prototype.slice.call(arguments);
      var answer = early.snapshot;
      var fresh = early.answeredAt === 0 || Date.now() - early.answeredAt <= 1000;
      early.snapshot = null;
      early.pageAsked = true;
      if (answer && revisions.length === 0 && fresh) return answer;
      return invoke("snapshot", { revisions: revisions });
    },
    windowHidden: function () {
      var answer = early.hidden;
      early.hidden = null;
      return answer || invoke("window_hidden", {});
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

  // Report once per load: as soon as the page is ready with a footer version and has marked
  // its first snapshot drawn, or after 20 s. The footer is on screen a little before that mark,
  // and a report sent in between would carry no moment.
  var tries = 0;
  var timer = setInterval(function () {
    var element = document.querySelector(".foot-version");
    var version = (element && element.textContent) || "";
    var drawn = typeof window.__tarvelFirstDrawn === "number";
    var done = window.__tarvelReady === true && version !== "" && drawn;
    if (done || ++tries >= 80) {
      clearInterval(timer);
      invoke("ui_mounted", {
        ready: window.__tarvelReady === true,
        ui: window.__tarvelBuild || null,
        version: version,
        // When the page drew its first snapshot (ms since 1970), which the tick comes after.
        drawn_at: drawn ? window.__tarvelFirstDrawn : null,
      });
    }
  }, 250);
})();
