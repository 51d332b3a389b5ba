// Runs inside the placeholder page under test (TARNWICK_TEST_SCRIPT): drives its batch panel
// as a user would (the dialogs answer from the test's script) and reports with console.warn.
// First a small batch runs to its end; then a larger one is cancelled at its first progress.
(async () => {
  const bridge = window.__TARNWICK__;
  const report = (text) => console.warn("TEST " + text);
  const $ = (id) => document.getElementById(id);
  const later = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const statusText = () => $("batch-status").textContent;
  async function until(test, what) {
    for (let i = 0; i < 1200; i++) {
      if (test()) return;
      await later(100);
    }
    throw new Error("timed out waiting for " + what + "; status: " + statusText());
  }
  const events = [];
  bridge.listen("batch-progress", (e) => events.push(e.payload));

  try {
    $("batch-pick").click();
    await until(() => /image\(s\)/.test(statusText()), "the images");
    $("batch-output").click();
    await until(() => statusText().includes("→"), "the output folder");
    $("batch-run").click();
    await until(() => statusText().startsWith("Done"), "the first batch");
    report("first " + statusText());
    report("first-progress " + events.length + " last " + JSON.stringify(events[events.length - 1]));

    events.length = 0;
    $("batch-pick").click();
    await until(() => /^\d+ image\(s\)/.test(statusText()) && !statusText().startsWith("3 "), "the second images");
    const cancelled = new Promise((resolve) => {
      const unlisten = bridge.listen("batch-progress", () => {
        unlisten();
        $("batch-cancel").click();
        resolve();
      });
    });
    $("batch-run").click();
    await cancelled;
    await until(() => statusText().startsWith("Done"), "the cancelled batch");
    report("second " + statusText());
  } catch (e) {
    report("failure " + e);
  }
  report("done");
})();
