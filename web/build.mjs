// Builds the embedded pages into one folder and writes the manifest that the asset-table
// generator compresses into the executable: `node web/build.mjs OUT_DIR`.
// Script names carry a content hash of their own; they are fixed because the pages and the
// update records name them.
import { build } from 'esbuild';
import { copyFileSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, relative, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

import { pageModule, readSettings } from '../src/signed_updates/gen-trust.mjs';

const web = dirname(fileURLToPath(import.meta.url));
const root = resolve(web, '..');
const out = resolve(process.argv[2] ?? join(web, 'dist'));

// `sharesReports`: the script runs after the bridge script on the same page and takes the report
// table and codec from it (window.tovrenReports) instead of carrying a second copy.
const scripts = [
  { path: '/a.71f911c6ae08a97b.js', entry: 'src/bridge/main.js', format: 'iife' },
  { path: '/b.b33fe0158f27313e.js', entry: 'src/dashboard/main.js', format: 'iife', sharesReports: true },
  { path: '/c.671ec9e2d66b877d.js', entry: 'src/setup/main.js', format: 'esm' },
];

// The pages' copy of the update trust, generated from the same settings file as the native one
// and imported as '@tovren/update-trust'.
const generated = join(dirname(out), 'generated');
const trustModule = join(generated, 'update-trust.js');
const updateTrust = {
  name: 'update-trust',
  setup(b) {
    b.onResolve({ filter: /^@tovren\/update-trust$/ }, () => ({ path: trustModule }));
  },
};

const reportModules = new Set(['report-table.js', 'report-codec.js'].map((name) => join(web, 'src/hid', name)));
const fromBridge = {
  name: 'reports-from-bridge',
  setup(b) {
    b.onResolve({ filter: /report-(table|codec)\.js$/ }, (args) => {
      const path = resolve(args.resolveDir, args.path);
      return reportModules.has(path) ? { path, namespace: 'bridge-reports' } : undefined;
    });
    b.onLoad({ filter: /.*/, namespace: 'bridge-reports' }, () => ({
      contents: 'module.exports = window.tovrenReports;',
      loader: 'js',
    }));
  },
};

// path -> source file (relative to web/ or the project root); `alias` shares another path's stream.
const files = [
  { path: '/index.html', from: 'pages/index.html' },
  { path: '/onboarding.html', from: 'pages/onboarding.html' },
  ...['style', 'desktop-app', 'app-settings', 'update-cards', 'desktop-host-switch', 'desktop-receiver-hotkeys',
    'gamepad-navigation'].map((name) => ({ path: `/${name}.css`, from: `styles/${name}.css` })),
  { path: '/onboarding.css', from: 'styles/onboarding.css' },
  { path: '/setup/onboarding.css', alias: '/onboarding.css' },
  { path: '/assets/tovren-front.jpg', from: 'assets/tovren-front.jpg' },
  ...['trigger-zl', 'trigger-zr', 'paddle-gl', 'paddle-gr'].map((name) => ({
    path: `/assets/tovren-${name}.png`,
    from: `assets/tovren-${name}.png`,
  })),
  { path: '/firmware/catalog.json', from: 'firmware/catalog.json' },
  { path: '/vendor/esptool-js-0.7.0/LICENSE', from: '../node_modules/esptool-js/LICENSE', pkg: ['esptool-js', '0.7.0'] },
  { path: '/vendor/js-md5-0.8.3/LICENSE.txt', from: '../node_modules/js-md5/LICENSE.txt', pkg: ['js-md5', '0.8.3'] },
];

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.jpg': 'image/jpeg',
  '.png': 'image/png',
};
const typeOf = (path) => types[path.slice(path.lastIndexOf('.'))] ?? 'text/plain; charset=utf-8';

rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
mkdirSync(generated, { recursive: true });
writeFileSync(trustModule, pageModule(readSettings()));
const manifest = [];

// An ES module script is split: what it loads with import() lands in chunk files of its own
// under /chunks/, named by esbuild with a hash of their content and served like every other file.
// The entry keeps its fixed path.
const CHUNK_DIR = 'chunks';
const bundle = async (entry, format, sharesReports = false, path = null) => {
  const split = format === 'esm' && path !== null;
  const result = await build({
    entryPoints: [join(web, entry)],
    bundle: true,
    format,
    target: ['es2020'],
    minify: true,
    legalComments: 'none',
    write: false,
    logLevel: 'warning',
    plugins: sharesReports ? [fromBridge, updateTrust] : [updateTrust],
    ...(split ? {
      splitting: true,
      outdir: out,
      entryNames: path.slice(1, -'.js'.length),
      chunkNames: `${CHUNK_DIR}/[name]-[hash]`,
    } : {}),
  });
  if (!split) return [{ path, text: result.outputFiles[0].text }];
  return result.outputFiles.map((file) => ({ path: `/${relative(out, file.path).split(sep).join('/')}`, text: file.text }));
};

const built = new Map();
for (const script of scripts) {
  const files = await bundle(script.entry, script.format, script.sharesReports, script.path);
  if (!files.some((file) => file.path === script.path)) throw new Error(`${script.entry} did not build ${script.path}`);
  for (const file of files) {
    if (file.path !== script.path && !file.path.startsWith(`/${CHUNK_DIR}/`)) throw new Error(`unexpected output ${file.path}`);
    if (built.has(file.path)) throw new Error(`two scripts write ${file.path}`);
    built.set(file.path, file.text);
  }
}
for (const [path, text] of built) {
  mkdirSync(dirname(join(out, path)), { recursive: true });
  writeFileSync(join(out, path), text);
  manifest.push([path, path.slice(1), typeOf(path)]);
}

for (const file of files) {
  if (file.alias) {
    manifest.push([file.path, '=', file.alias]);
    continue;
  }
  if (file.pkg) {
    const meta = JSON.parse(readFileSync(join(root, 'node_modules', file.pkg[0], 'package.json'), 'utf8'));
    if (meta.version !== file.pkg[1]) throw new Error(`${file.pkg[0]} is ${meta.version}, expected ${file.pkg[1]}`);
  }
  const target = join(out, file.path);
  mkdirSync(dirname(target), { recursive: true });
  copyFileSync(join(web, file.from), target);
  manifest.push([file.path, file.path.slice(1), typeOf(file.path)]);
}

// The host API is injected into every app page, not served; it must survive being inlined
// into a <script> element by the test host.
const [{ text: hostApi }] = await bundle('src/host/host-api.js', 'iife');
if (/<\/script/i.test(hostApi)) throw new Error('host API script contains </script');
writeFileSync(join(out, 'host-api.js'), hostApi);

writeFileSync(join(out, 'manifest.tsv'), manifest.map((row) => row.join('\t')).join('\n') + '\n');
console.log(`built ${manifest.length} embedded assets into ${out}`);
