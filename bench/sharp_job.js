// The Node image library doing the benchmark's job as a user of it would write it: one input,
// resized to a width (Lanczos-3, never enlarged), written to each output named on the command
// line (the format follows the extension; quality 80 for JPEG and WebP, zlib level 6 for PNG).
//   node sharp_job.js <node_modules folder> <concurrency> <input> <width> <output>...
const [modules, concurrency, input, width, ...outputs] = process.argv.slice(2);
const sharp = require(require.resolve('sharp', { paths: [modules] }));
sharp.concurrency(Number(concurrency));
sharp.cache(false);
const base = sharp(input).resize({ width: Number(width), kernel: 'lanczos3', withoutEnlargement: true });
const jobs = outputs.map((out) => {
  const p = base.clone();
  if (/\.jpe?g$/i.test(out)) p.jpeg({ quality: 80 });
  else if (/\.png$/i.test(out)) p.png({ compressionLevel: 6 });
  else if (/\.webp$/i.test(out)) p.webp({ quality: 80 });
  else throw new Error(`no format for ${out}`);
  return p.toFile(out);
});
Promise.all(jobs).catch((e) => { console.error(e.message); process.exit(1); });
