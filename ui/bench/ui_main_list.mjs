// The main list with 10,000 entries in headless Chromium against the real core. Medians of five
// runs; exits non-zero when a figure is over its limit.
//   first render of each view  ≤ 500 ms from the get_entries answer to the first frame with rows
//   search matching ~1 % / ~10 % ≤ 100 ms from the query leaving to the updated list
//   search matching everything  ≤ 100 ms from the answer's arrival to the updated list
//   no long task over 50 ms while typing
import { loadavg } from 'node:os';
import { signIn, withStack } from '../e2e/harness.mjs';

const ENTRIES = 10000;
const RUNS = 5;
const LIMITS = { render: 500, search: 100, longTask: 50 };

function csv() {
  const rows = ['title,username,password,url,notes,category,type,tags'];
  for (let i = 0; i < ENTRIES; i += 1) {
    const words = [i % 100 === 0 ? 'alpha' : '', i % 10 === 0 ? 'bravo' : ''].join(' ').trim();
    rows.push(`Item ${String(i).padStart(5, '0')},user${i},pw${i},https://site${i % 500}.example/,${words},General,,`);
  }
  return rows.join('\n');
}

// Playwright's network log keeps a copy of every response body, as DevTools' Network.enable does
// by default. Copying a 5 MB answer holds back the end of that answer, and of every answer that
// finishes meanwhile, by 60-150 ms that no browser a user runs spends: its resource timing entry
// appears only then. The driver's own session is asked to keep no bodies; its events go on.
// BENCH_KEEP_BODIES=1 measures with the copies, for comparison.
const KEEP_BODIES = process.env.BENCH_KEEP_BODIES === '1';

async function keepNoResponseBodies(page) {
  // A second CDP session has a network log of its own; only the driver's session holds the copies.
  const session = page._connection.toImpl(page).delegate._mainFrameSession._client;
  await session.send('Network.enable', { maxTotalBufferSize: 0, maxResourceBufferSize: 0 });
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// In the page: resolves with the times of the next get_entries (request start, response end), of
// the moment its rows are in the document, and of the first frame whose list shows `count` rows.
function watchNextList(count) {
  return new Promise((resolve) => {
    // The resource buffer holds 250 records; emptied here, only this search's request is in it.
    performance.clearResourceTimings();
    let inDocument = 0;
    const rows = new MutationObserver(() => {
      const list = document.querySelector('[data-entry-list]');
      if (!inDocument && list && Number(list.getAttribute('data-count')) === count) inDocument = performance.now();
    });
    rows.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['data-count'] });
    const check = () => {
      const entry = performance
        .getEntriesByType('resource')
        .find((e) => e.name.endsWith('/__invoke/get_entries') && e.responseEnd > 0);
      const list = document.querySelector('[data-entry-list]');
      if (entry && list && Number(list.getAttribute('data-count')) === count && list.querySelector('[data-entry-item]')) {
        rows.disconnect();
        const frame = performance.now();
        resolve({ requestStart: entry.startTime, responseEnd: entry.responseEnd, inDocument: inDocument || frame, frame });
        return;
      }
      requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
  });
}

async function measure(stack) {
  const { page, api } = stack;
  await signIn(page, stack);
  // The local sign-in answers two commands through request interception, which would otherwise
  // hold every later request of the page in the driver before it leaves.
  await page.unrouteAll();
  if (!KEEP_BODIES) await keepNoResponseBodies(page);
  await api.invoke('import_entries_csv', { content: csv() });
  await page.evaluate(() => localStorage.setItem('clipboard_clear_sec', '30'));
  const search = page.locator('[data-tour="search"]');
  const figures = { render: {}, search: {}, longTask: [] };
  // The figure is the median of the totals; the phases (medians each) show where the time went.
  const summary = (runs) => ({
    ms: median(runs.map((r) => r.total)),
    phases: `request sent → answer ${median(runs.map((r) => r.request)).toFixed(1)}, answer → rows in the document ${median(runs.map((r) => r.toDocument)).toFixed(1)}, → frame ${median(runs.map((r) => r.toFrame)).toFixed(1)}`,
  });

  const searchFor = async (text, count, from) => {
    const watch = page.evaluate(watchNextList, count);
    watch.catch(() => {});
    await search.fill(text);
    const t = await watch;
    return { total: t.frame - t[from], request: t.responseEnd - t.requestStart, toDocument: t.inDocument - t.responseEnd, toFrame: t.frame - t.inDocument };
  };

  for (const view of ['split', 'grid', 'list']) {
    await page.getByTitle({ split: 'Dividida', grid: 'Cuadrícula', list: 'Lista' }[view]).click();
    const runs = [];
    for (let i = 0; i < RUNS; i += 1) {
      await search.fill('no-such-entry');
      await page.waitForSelector('[data-entry-list]', { state: 'detached' });
      runs.push(await searchFor('', ENTRIES, 'responseEnd'));
    }
    figures.render[view] = summary(runs);
  }
  await page.getByTitle('Dividida').click();

  for (const [name, text, count, from] of [
    ['1 %', 'alpha', ENTRIES / 100, 'requestStart'],
    ['10 %', 'bravo', ENTRIES / 10, 'requestStart'],
    ['all', 'item', ENTRIES, 'responseEnd'],
  ]) {
    const runs = [];
    for (let i = 0; i < RUNS; i += 1) {
      await search.fill('no-such-entry');
      await page.waitForSelector('[data-entry-list]', { state: 'detached' });
      runs.push(await searchFor(text, count, from));
    }
    figures.search[name] = summary(runs);
  }

  for (let i = 0; i < RUNS; i += 1) {
    await search.fill('');
    await page.waitForSelector(`[data-entry-list][data-count="${ENTRIES}"]`);
    await page.evaluate(() => {
      window.__longTasks = [];
      new PerformanceObserver((list) => window.__longTasks.push(...list.getEntries().map((e) => e.duration))).observe({ type: 'longtask' });
    });
    await search.click();
    await page.keyboard.type('bravo', { delay: 60 });
    await page.waitForSelector(`[data-entry-list][data-count="${ENTRIES / 10}"]`);
    figures.longTask.push(Math.max(0, ...(await page.evaluate(() => window.__longTasks))));
  }
  figures.longTask = median(figures.longTask);
  return figures;
}

const figures = await withStack(measure, { backend: false });
let over = false;
for (const [view, { ms, phases }] of Object.entries(figures.render)) {
  console.log(`first render, ${view} view: ${ms.toFixed(1)} ms (limit ${LIMITS.render}) [${phases}]`);
  over ||= ms > LIMITS.render;
}
for (const [name, { ms, phases }] of Object.entries(figures.search)) {
  console.log(`search matching ${name}: ${ms.toFixed(1)} ms (limit ${LIMITS.search}) [${phases}]`);
  over ||= ms > LIMITS.search;
}
console.log(`longest task while typing: ${figures.longTask.toFixed(1)} ms (limit ${LIMITS.longTask})`);
over ||= figures.longTask > LIMITS.longTask;
console.log(`network log: ${KEEP_BODIES ? "the driver's default, response bodies kept" : 'response bodies not kept (BENCH_KEEP_BODIES=1 keeps them)'}`);
console.log(`load average at the end: ${loadavg().map((l) => l.toFixed(2)).join(' ')}`);
process.exit(over ? 1 : 0);
