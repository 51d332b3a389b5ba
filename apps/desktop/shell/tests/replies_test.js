// Runs inside the app's page under test (TARNWICK_TEST_SCRIPT). Twice, after a quiet moment,
// opens a real file chooser and keeps calling the program while it is on screen: the chooser's
// reply and every reply made meanwhile wait behind the modal dialog, past the short-lived script
// context in which WebKit handed each call over. The test closes the chooser as a window manager
// does; then every held reply must arrive. Reports with console.warn, which the program prints
// on its standard output.
(async () => {
  const bridge = window.__TARNWICK__;
  const report = (text) => console.warn("TEST " + text);
  const later = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  if (sessionStorage.getItem("tarnwick-test-ran")) return;
  sessionStorage.setItem("tarnwick-test-ran", "1");
  for (let round = 1; round <= 2; round++) {
    await later(2000);
    const chooser = bridge.invoke("plugin:dialog|open", { options: { title: "Replies Held", multiple: true } });
    const held = [];
    for (let i = 0; i < 20; i++) {
      held.push(bridge.invoke("get_settings", {}).then(() => true, () => false));
      held.push(bridge.invoke("log_info", { message: "held call " + i + " " + "x".repeat(20000) }).then(() => true, () => false));
      await later(50);
    }
    report("round " + round + " calls made");
    const picked = await chooser;
    const answered = (await Promise.all(held)).filter(Boolean).length;
    report("round " + round + " chooser " + JSON.stringify(picked) + ", held calls answered " + answered + " of " + held.length);
  }
  report("done");
})();
