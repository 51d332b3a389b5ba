// Runs inside the app's page under test: calls through the bridge and reports each finding
// with console.warn (which the program prints on its standard output).
(async () => {
  const bridge = window.__TARNWICK__;
  const report = (text) => console.warn("TEST " + text);
  try {
    const got = new Promise((resolve) => {
      const un = bridge.listen("echo-event", (e) => { un(); resolve(e); });
    });
    const answer = await bridge.invoke("echo", { text: "hello", n: 2 });
    report("invoke " + JSON.stringify(answer));
    const event = await got;
    report("event " + event.event + " " + JSON.stringify(event.payload));
    try {
      await bridge.invoke("no_such_command", {});
      report("unknown resolved");
    } catch (message) {
      report("unknown rejected " + message);
    }
  } catch (e) {
    report("failure " + e);
  }
  report("done");
})();
