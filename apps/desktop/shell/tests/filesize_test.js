// Runs inside the app's page under test (TARNWICK_TEST_SCRIPT) while the program runs under a
// file-size limit: calls each command of WORK in turn and reports its answer. The test puts
// `const WORK = [{command, args}, ...]` in front of this script.
(async () => {
  const bridge = window.__TARNWICK__;
  const report = (text) => console.warn("TEST " + text);
  for (const { command, args } of WORK) {
    try {
      const answer = await bridge.invoke(command, args);
      report(command + " answered " + JSON.stringify(answer));
    } catch (message) {
      report(command + " refused " + message);
    }
  }
  report("done");
})();
