// Runs the native source rule and Node's URL parser over the same table and compares them.
// Usage: node source_url_oracle.mjs <native driver> <table.json>
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';

const TOO_LONG = '更新源地址过长';
const INVALID = '更新源地址无效';
const NOT_DIRECTORY = '请填写以 / 结尾的 HTTPS 更新目录，不含账号、查询参数或片段';

// The same rule, written against the platform's URL.
function oracle(text) {
  if (Buffer.byteLength(text, 'utf8') > 512) return { error: TOO_LONG };
  let url;
  try {
    url = new URL(text);
  } catch {
    return { error: INVALID };
  }
  // `search` and `hash` are "" for an empty "?" or "#" too; what follows the path in `href` tells.
  const bare = `${url.protocol}//${url.host}${url.pathname}`;
  const credentials = url.username !== '' || url.password !== '';
  const tail = credentials ? '' : url.href.slice(bare.length);
  if (url.protocol !== 'https:' || credentials || tail !== '' || !url.pathname.endsWith('/')) {
    return { error: NOT_DIRECTORY };
  }
  if (Buffer.byteLength(url.href, 'utf8') > 512) return { error: TOO_LONG };
  return { value: url.href };
}

const [driver, tablePath] = process.argv.slice(2);
const inputs = JSON.parse(readFileSync(tablePath, 'utf8'));
// The length limit, on the entry and on its normalised form.
const host = 'https://updates.example.com/';
inputs.push(host + 'a'.repeat(512 - host.length));
inputs.push(host + 'a'.repeat(513 - host.length));
inputs.push(host + '更'.repeat(Math.floor((512 - host.length) / 3)) + '/');  // fits, but not once encoded
inputs.push(host + '更'.repeat(10) + '/');

const native = JSON.parse(execFileSync(driver, { input: JSON.stringify(inputs), encoding: 'utf8' }));
if (native.length !== inputs.length) throw new Error(`driver answered ${native.length} of ${inputs.length}`);

let failures = 0;
inputs.forEach((input, i) => {
  const want = oracle(input);
  const got = native[i];
  if (JSON.stringify(want) !== JSON.stringify(got)) {
    failures += 1;
    console.error(`${JSON.stringify(input)}: native ${JSON.stringify(got)}, URL ${JSON.stringify(want)}`);
  }
});
const accepted = inputs.filter((input) => 'value' in oracle(input)).length;
console.log(`${inputs.length} inputs, ${accepted} accepted, ${failures} differ`);
process.exit(failures === 0 && accepted > 0 ? 0 : 1);
