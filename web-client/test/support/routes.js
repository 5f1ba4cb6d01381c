// Test support for the page's requests a test holds or answers itself, and
// for its browser dialogs, without leaving a promise that can reject once
// the test is over.
'use strict';

// An answer (to a route or a dialog) given from an event handler, where no
// test awaits it. A route that an unroute has already sent on (Playwright
// sends on a route whose handler it removes mid-way), a dialog another
// listener answered, or a page that has closed refuses it; unsettled, that
// refusal would end the suite as an unhandled rejection after its test passed.
function quietly(answer) {
  return answer.catch(() => {});
}

// Holds the first request that `matches` (a glob or a URL predicate, as
// page.route takes), of `method` when given, until the test answers it;
// every other one falls back to the routes beneath (in the end the
// browser's own, which sends it on). Resolves once the hold is in place (a
// request the page sends before then would go past it) to `route`, a
// promise of the held route, and `release`, which removes this hold alone.
// The test answers the held route before releasing: released first, it has
// been sent on and the answer is refused where the test sees it.
async function holdFirstRequest(page, matches, { method } = {}) {
  let taken = false;
  let hand;
  const route = new Promise((resolve) => { hand = resolve; });
  const handler = (caught) => {
    // A fallback is settled in this process and sends nothing: no refusal can follow it.
    if (taken || (method && caught.request().method() !== method)) return caught.fallback();
    taken = true;
    hand(caught);
    return undefined;
  };
  await page.route(matches, handler);
  return { route, release: () => page.unroute(matches, handler) };
}

module.exports = { holdFirstRequest, quietly };
