// Runs inside the app's page under test (TARNWICK_TEST_SCRIPT): starts one long command and
// leaves it running for the test to close the window under it. The test puts
// `const WORK = {threads, command, args}` in front of this script.
(async () => {
  const bridge = window.__TARNWICK__;
  const report = (text) => console.warn("TEST " + text);
  try {
    // Few batch threads: the machine is shared, and the cut shows plainly against the whole.
    const settings = await bridge.invoke("get_settings", {});
    settings.max_threads = WORK.threads;
    await bridge.invoke("update_settings", { newSettings: settings });
    bridge.invoke(WORK.command, WORK.args).then(
      (answer) => report("answered " + String(answer).slice(0, 300)),
      (message) => report("refused " + message),
    );
    report("calling " + WORK.command);
  } catch (e) {
    report("failure " + e);
  }
})();
