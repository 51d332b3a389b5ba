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
    // A command of the back end.
    const answer = await bridge.invoke("suggest_output_format", {
      needsTransparency: true,
      needsAnimation: false,
      preferQuality: false,
    });
    report("invoke " + JSON.stringify(answer));

    // The page's confirm goes to the native dialog (answered from the test's script).
    report("confirm " + (await window.confirm("Proceed?")));

    try {
      await bridge.invoke("no_such_command", {});
      report("unknown resolved");
    } catch (message) {
      report("unknown rejected " + message);
    }

    // Assets come from memory with their type and the security policy; others are not found.
    const page = await fetch("./index.html");
    report("asset " + page.status + " " + page.headers.get("content-type") + " csp=" +
           page.headers.get("content-security-policy"));
    const missing = await fetch("./no-such-file.js");
    report("missing " + missing.status);
    const main = document.querySelector("main");
    report("stylesheet " + (main && getComputedStyle(main).display === "flex" ? "applied" : "not applied"));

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
