// Runs inside the window's page for bench/desktop_window_compare.py (TARNWICK_TEST_SCRIPT),
// after a first line `const BENCH = {...};` written by the script. It works the page as a user
// does: images added through the native picker (answered from the benchmark's file), the
// queue's Convert button, the progress dialog until it says the run is over. It reports one
// line, "BENCH {json}", through console.warn, which the program prints.
//
// BENCH.mode "prepare": marks the tutorial seen and picks the job's sizing (maximum width) in
//   the panel, which the page keeps for the next starts; then reports.
// BENCH.mode "run": converts BENCH.files images and reports the times:
//   call_ms   from the page's call of the batch command to the page showing its answer
//             (the call is seen at the channel's postMessage, which the bridge goes through)
//   click_ms  from the click on Convert to the dialog showing the run over
//   longest_frame_ms  the longest gap between two animation frames while the call ran
//             (BENCH.frames only, else 0)
//   events    "batch-progress" events the page received during the call
// BENCH.settle: Convert is clicked only once the queue's previews are drawn.
(async () => {
  const report = (value) => console.warn("BENCH " + JSON.stringify(value));
  const $ = (css) => document.querySelector(css);
  const later = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  async function until(test, what, seconds = 120) {
    const end = performance.now() + seconds * 1000;
    while (performance.now() < end) {
      if (test()) return;
      await later(10);
    }
    throw new Error("timed out waiting for " + what);
  }
  const bridge = window.__TARNWICK__;
  // Svelte binds the number input through its "input" event.
  const type = (input, value) => {
    input.value = String(value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  };

  try {
    await until(() => $("[data-testid=queue-title]") && $("[data-testid=add-files]"), "the main page");
    if (BENCH.mode === "prepare") {
      await bridge.invoke("mark_onboarding_seen", {});
      // The page keeps the choice only once its stored settings are read, which it does not
      // show: the choice is made again until it is kept.
      const kept = () => (localStorage.getItem("tarnwick.sizing") || "").includes(`"maxWidth":${BENCH.maxWidth}`);
      for (let i = 0; i < 120 && !kept(); i++) {
        // The tutorial of a first start covers the panel and makes it inert.
        $("[data-testid=onboarding-skip]")?.click();
        await later(50);
        $("input[name=sizing][value=none]").click();
        await later(50);
        $("input[name=sizing][value=max-width]").click();
        await later(50);
        if ($("#max-width")) type($("#max-width"), BENCH.maxWidth);
        await later(500);
      }
      if (!kept()) throw new Error("the sizing choice was not kept");
      report({ prepared: true });
      return;
    }

    // The choices of the prepare run must be back, or the job is not the one compared.
    await until(() => $("#max-width") && $("#max-width").value === String(BENCH.maxWidth) &&
                $("#quality") && $("#quality").value === String(BENCH.quality) &&
                ($("[data-testid=format-selector]")?.textContent || "").includes("WEBP"),
                "the panel's WebP, quality and maximum width");

    // Times the batch command as the page calls it: from the bridge posting the call (through
    // the channel's handler, looked up at each call) to the page showing its answer, which
    // marks the tiles with their results and ends the run in the same update.
    const handler = window.webkit.messageHandlers.tarnwick;
    const proto = Object.getPrototypeOf(handler);
    const post = proto.postMessage;
    const call = { start: 0, end: 0, events: 0, frames: 0, longestFrame: 0 };
    proto.postMessage = function (message) {
      if (message && message.cmd === "convert_files_with_progress") call.start = performance.now();
      return post.call(this, message);
    };
    const answered = new MutationObserver(() => {
      if (!call.start || call.end) return;
      if ($("[data-testid=close-progress]") ||
          $("[data-testid=queue-tile].completed, [data-testid=queue-tile].failed, [data-testid=queue-tile].cancelled")) {
        call.end = performance.now();
        answered.disconnect();
      }
    });
    answered.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["class"] });
    bridge.listen("batch-progress", () => {
      if (call.start && !call.end) call.events++;
    });
    let lastFrame = 0;
    const frame = (t) => {
      if (call.start && !call.end) {
        if (lastFrame) call.longestFrame = Math.max(call.longestFrame, t - lastFrame);
        call.frames++;
        lastFrame = t;
      }
      if (!call.end) requestAnimationFrame(frame);
    };
    // Asking for every frame makes the page draw at the display's rate, which costs the web
    // process work of its own: only when asked for.
    if (BENCH.frames) requestAnimationFrame(frame);

    // The benchmark reads the processes' processor time from this line on: the page is idle
    // until the images are added, so what follows is the work adding and converting them
    // costs (the line reaches the program through the page's own log calls).
    report({ mark: true });
    await later(300);
    $("[data-testid=add-files]").click();
    await until(() => ($("[data-testid=queue-title]").textContent || "").includes(`(${BENCH.files})`), "the queue");
    // Previews of the drawn tiles still being made when Convert is clicked run beside the batch.
    const loading = () => [...document.querySelectorAll("[data-testid=queue-tile] .preview")]
      .filter((p) => p.textContent.includes("\u23f3")).length;
    if (BENCH.settle) await until(() => document.querySelector("[data-testid=queue-tile]") && loading() === 0, "the previews");
    const previewsLoading = loading();
    const clicked = performance.now();
    $("[data-testid=process]").click();
    const total = `${BENCH.files} / ${BENCH.files}`;
    await until(() => call.end && $("[data-testid=close-progress]") &&
                ($("[data-testid=processed-count]")?.textContent || "").replace(/\s+/g, " ").trim() === total,
                "the run's end", 600);
    const done = performance.now();
    proto.postMessage = post;
    report({
      call_ms: call.end - call.start,
      click_ms: done - clicked,
      longest_frame_ms: call.longestFrame,
      frames: call.frames,
      events: call.events,
      previews_loading_at_click: previewsLoading,
      status: ($("[data-testid=progress-status]")?.textContent || "").trim(),
    });
  } catch (e) {
    report({ failure: String(e) });
  }
})();
