// Runs inside the window's page for bench/desktop_cancel_close.py (TARNWICK_TEST_SCRIPT), after
// a first line `const BENCH = {...};` written by the script. It calls the program's commands
// through the page's bridge, as the page's own buttons do, and reports lines "BENCH {json}"
// through console.warn, which the program prints.
//
// BENCH.mode "upscale-cancel": a batch of one item upscaled x BENCH.factor (the page's Convert
//   with AI upscaling); once BENCH.tile tiles are done (BENCH.tile 0: once the upscaled picture
//   is being converted), request_cancel (the progress dialog's Cancel). Reports {cancel_ms:
//   from request_cancel to the batch's answer, answer}.
// BENCH.mode "upscale-close": the same batch; at the same moment it reports {close: true} and
//   the benchmark closes the window.
// BENCH.mode "convert-close": convert_single_image of BENCH.input to BENCH.format; reports
//   {close: true} at once (the benchmark closes the window once the conversion is under way).
(async () => {
  const report = (value) => console.warn("BENCH " + JSON.stringify(value));
  const later = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  try {
    for (let i = 0; i < 12000 && !window.__TARNWICK__; i++) await later(10);
    const bridge = window.__TARNWICK__;
    if (!bridge) throw new Error("no bridge");
    if (BENCH.mode === "convert-close") {
      bridge.invoke("convert_single_image", {
        inputPath: BENCH.input, outputPath: BENCH.output, format: BENCH.format, quality: 80,
        preserveExif: false, autoRotate: true,
      }).then((r) => report({ answer: r }), (e) => report({ answer_error: String(e) }));
      report({ close: true });
      return;
    }
    const item = {
      input_path: BENCH.input, output_path: BENCH.outdir, target_formats: [BENCH.format], quality: 80,
      preserve_exif: false, auto_rotate: true, ai_upscale: true, ai_upscale_factor: BENCH.factor,
    };
    let raised = false;
    let cancelAt = 0;
    // The moment to act: once BENCH.tile tiles are done, or (BENCH.tile 0) once the item's
    // conversion of the upscaled picture begins.
    const due = (p) => BENCH.tile ? p.stage === "ai_upscaling" && (p.current_tile || 0) >= BENCH.tile
                                  : p.stage === "converting";
    bridge.listen("batch-progress", ({ payload }) => {
      if (raised || !due(payload)) return;
      raised = true;
      if (BENCH.mode === "upscale-close") {
        report({ close: true, tile: payload.current_tile, tiles: payload.total_tiles });
        return;
      }
      cancelAt = performance.now();
      bridge.invoke("request_cancel", {});
    });
    await bridge.invoke("reset_cancel", {});
    const answer = await bridge.invoke("convert_files_with_progress", { items: [item] });
    report({ cancel_ms: cancelAt ? performance.now() - cancelAt : null, raised, answer });
  } catch (e) {
    report({ failure: String(e) });
  }
})();
