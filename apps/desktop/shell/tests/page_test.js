// Runs inside the app's page under test (TARNWICK_TEST_SCRIPT): calls through the bridge and
// reports each finding with console.warn, which the program prints on its standard output.
(async () => {
  const bridge = window.__TARNWICK__;
  const report = (text) => console.warn("TEST " + text);
  const later = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  if (sessionStorage.getItem("tarnwick-test-ran")) {
    report("failure: the page was loaded twice");
    return;
  }
  sessionStorage.setItem("tarnwick-test-ran", "1");
  try {
    // A command and the event it causes.
    const got = new Promise((resolve) => {
      const unlisten = bridge.listen("echo-event", (e) => {
        unlisten();
        resolve(e);
      });
    });
    const answer = await bridge.invoke("echo", { message: "hello from the page" });
    report("invoke " + JSON.stringify(answer));
    const event = await got;
    report("event " + event.event + " " + JSON.stringify(event.payload));

    try {
      await bridge.invoke("no_such_command", {});
      report("unknown resolved");
    } catch (message) {
      report("unknown rejected " + message);
    }

    // Inline script is refused by the content security policy.
    const inline = document.createElement("script");
    inline.textContent = "window.__inlineRan = true;";
    document.body.append(inline);
    await later(100);
    report(window.__inlineRan ? "failure: inline script ran" : "inline-script blocked");

    // Navigation away from the app is blocked: the page stays.
    location.href = "https://example.invalid/";
    await later(1500);
    report("navigation stayed " + location.href);
  } catch (e) {
    report("failure " + e);
  }
  report("done");
})();
