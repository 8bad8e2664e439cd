// Waiting on page state that only an async call can tell (a native command, getDevices()).
// Playwright's waitForFunction takes the promise an async predicate returns as a truthy answer
// and stops at once, so such checks are polled here, each answer awaited.
export async function untilPage(page, check, arg, { intervalMs = 50, timeoutMs = 15000 } = {}) {
  const tries = Math.ceil(timeoutMs / intervalMs);
  for (let i = 0; i < tries; i++) {
    if (await page.evaluate(check, arg)) return;
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
  }
  throw new Error(`page never reached: ${check.toString().slice(0, 120)}`);
}
