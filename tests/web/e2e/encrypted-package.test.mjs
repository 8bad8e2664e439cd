// The package checks as the shipped setup script carries them, in Chromium on the test host:
// Web Crypto verifies the RSA-PSS signatures of headers, catalogs and keysets made in Node, and
// the script's own checks hold the generated trust, whose pins no test keyset is in.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { TEXT } from '../../../web/src/updates/encrypted-package.js';
import { build, keysetDigest, makeKeys, packageSpec, publicProfile, sha, targetFor } from '../unit/support/eota-kit.mjs';
import { launchChromium, startTestHost } from './lib/harness.mjs';

const SETUP_SCRIPT = './c.671ec9e2d66b877d.js';

describe('encrypted package checks in Chromium', { timeout: 120000 }, () => {
  let browser;
  let host;
  let keys;
  before(async () => {
    [browser, host, keys] = await Promise.all([launchChromium(), startTestHost(), makeKeys()]);
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  test('packages of both stages pass, a changed signature and an unpinned keyset do not', async () => {
    const page = await (await browser.newContext()).newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    await page.goto(host.url);
    const cases = [5, 9].map((layout) => {
      const spec = packageSpec(keys, { layout });
      const { pkg, catalog } = build(spec);
      return { layout, pkg: [...pkg], catalog: [...catalog], target: targetFor(spec, keys, layout), deviceId: spec.header.deviceId };
    });
    const got = await page.evaluate(async ({ script, trust, cases, keyset, profile }) => {
      const setup = await import(script);
      const own = setup.createPackageChecks({ trust });
      const message = (promise) => promise.then(() => 'passed', (e) => e.message);
      const out = { passed: [], subtle: typeof crypto.subtle?.verify };
      for (const c of cases) {
        const pkg = new Uint8Array(c.pkg);
        const r = await own.inspectEncrypted(pkg, new Uint8Array(c.catalog), { deviceId: c.deviceId, layout: c.layout,
          expectedTarget: c.target });
        out.passed.push({ layout: r.layout, certificate: r.certificate, sha256: r.sha256, verified: r.signatureVerified });
        pkg[700] ^= 1;
        out.flipped = await message(setup.createPackageChecks({ trust }).inspectEncrypted(pkg, new Uint8Array(c.catalog),
          { expectedTarget: c.target }));
      }
      out.profile = (await own.checkPublicProfile(profile)).usb_layout;
      out.shipped = await message(setup.packageChecks.checkKeysetInPage(keyset));
      out.shippedPins = setup.PACKAGE_TRUST.pins.length;
      out.device = await setup.deviceIdentity('02:A1:B2:C3:D4:E5');
      return out;
    }, { script: SETUP_SCRIPT, trust: keys.trust, cases, keyset: keys.keyset, profile: publicProfile(keys) });
    assert.equal(got.subtle, 'function');
    assert.deepEqual(got.passed, cases.map((c) => ({ layout: c.layout,
      certificate: c.layout === 9 ? keysetDigest(keys.keyset) : sha(keys.stageA.der), sha256: sha(Buffer.from(c.pkg)),
      verified: true })));
    assert.equal(got.flipped, TEXT.signature);
    assert.equal(got.profile, 9);
    assert.equal(got.shipped, TEXT.keysetNotPinned);
    assert.equal(got.shippedPins, 1);
    assert.equal(got.device, sha(Buffer.from('02a1b2c3d4e5', 'hex')));
    assert.deepEqual(errors, []);
  });
});
