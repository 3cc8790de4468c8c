// Scripts that run inside the app's page (through WebDriver) and time what the page does there.
// Each is a plain function: WebDriver sends its source, so it may use nothing from this module.
//
// Frame times: a requestAnimationFrame callback runs at the start of a rendering update, before
// style, layout and painting; a message posted from it is handled once that update has finished
// on the main thread. So "frame" below is the callback's time and "painted" that message's time.

/**
 * Times updates of the page one at a time, each once frames come on time again (three in a row
 * at most `onTimeMs` apart, or after a second at the most) and a random part of a frame later (a
 * person's keystrokes fall anywhere between frames). `kind`:
 * - "type": each input is a text typed into the palette's filter the way the page sees typing
 *   (the value changes, then an input event);
 * - "open": opens the palette with Ctrl+K (one input; the caller closes it again);
 * - "touch": each input becomes the text of one small element of its own, a change that costs
 *   the page almost nothing: what one frame costs here anyway.
 * Per update: `script` (the event's synchronous work, for the palette the filter and the list's
 * update), `layout` (style and layout of the result, forced right after), `render` (the rest of
 * the frame that shows it: from its start to the end of its rendering on the main thread),
 * `painted` (the update to that end), `gap` (the frame before the update to the frame after it:
 * one refresh interval when the update cost no frame), `settled` (the update to the frame from
 * which frames come on time again; null when they did not within two seconds: the cost of an
 * update may go on after its first frame), and the number of palette rows shown.
 */
export function timeUpdates(kind, inputs, onTimeMs, done) {
  let apply;
  if (kind === 'type') {
    const input = document.querySelector('[data-testid="palette-input"]');
    if (!input) return done({ error: 'the palette is not open' });
    apply = (text) => {
      input.value = text;
      input.dispatchEvent(new Event('input', { bubbles: true }));
    };
  } else if (kind === 'open') {
    if (document.querySelector('[data-testid="palette"]')) return done({ error: 'the palette is already open' });
    apply = () => document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', ctrlKey: true, bubbles: true, cancelable: true }));
  } else {
    let probe = document.querySelector('[data-bench-probe]');
    if (!probe) {
      probe = document.createElement('div');
      probe.setAttribute('data-bench-probe', '');
      probe.style.cssText = 'position: fixed; right: 0; bottom: 0; font-size: 10px; pointer-events: none;';
      document.body.append(probe);
    }
    apply = (text) => {
      probe.textContent = text;
    };
  }
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve(performance.now())));
  const paintedFrame = () =>
    new Promise((resolve) =>
      requestAnimationFrame(() => {
        const at = performance.now();
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve({ at, painted: performance.now() });
        channel.port2.postMessage(null);
      }),
    );
  /** The first frame of three on-time gaps in a row, counting from the frame at `from`; null after `limitMs`. */
  const onTimeAgain = async (from, limitMs) => {
    let last = from;
    let streak = 0;
    let start = from;
    while (last - from < limitMs) {
      const t = await frame();
      if (t - last > onTimeMs) streak = 0;
      else if (streak++ === 0) start = last;
      last = t;
      if (streak === 3) return start;
    }
    return null;
  };
  const samples = [];
  (async () => {
    for (const text of inputs) {
      await onTimeAgain(await frame(), 1000);
      const before = await frame();
      await new Promise((resolve) => setTimeout(resolve, Math.random() * 12));
      const t0 = performance.now();
      apply(text);
      const t1 = performance.now();
      void document.documentElement.offsetHeight;
      const t2 = performance.now();
      const next = await paintedFrame();
      const settled = await onTimeAgain(next.at, 2000);
      samples.push({
        text,
        script: t1 - t0,
        layout: t2 - t1,
        render: next.painted - next.at,
        painted: next.painted - t0,
        gap: next.at - before,
        settled: settled === null ? null : settled - t0,
        rows: document.querySelectorAll('[data-testid="palette-row"]').length,
      });
    }
    done({ samples });
  })().catch((e) => done({ error: String(e && e.stack ? e.stack : e) }));
}

/** The gaps between frames over the next `ms` milliseconds. */
export function frameGaps(ms, done) {
  const gaps = [];
  let last = null;
  let end = null;
  const loop = () => {
    const t = performance.now();
    if (last !== null) gaps.push(t - last);
    last = t;
    end ??= t + ms;
    if (t < end) requestAnimationFrame(loop);
    else done(gaps);
  };
  requestAnimationFrame(loop);
}

/**
 * Starts recording in the page: the time of every frame (a requestAnimationFrame loop), and the
 * moment the session named by `window.__benchLists.target` is the sidebar's first row and shows
 * "needs you" (seen by an observer of the sidebar's DOM, in the task that changed it).
 */
export function startRecording() {
  const sidebar = document.querySelector('[data-testid="sidebar"]');
  if (!sidebar) return 'no sidebar';
  const rec = { frames: [], target: null, landed: null, stop: false };
  window.__benchLists = rec;
  const loop = () => {
    if (rec.stop) return;
    rec.frames.push(performance.now());
    requestAnimationFrame(loop);
  };
  requestAnimationFrame(loop);
  rec.observer = new MutationObserver(() => {
    if (rec.target === null || rec.landed !== null) return;
    const at = performance.now();
    const first = document.querySelector('[data-testid="thread-item"]');
    if (!first || first.dataset.thread !== rec.target || !first.textContent.includes('needs you')) return;
    rec.landed = { at };
    // Style and layout of the change, forced here, in the task that applied it.
    void document.documentElement.offsetHeight;
    rec.landed.layout = performance.now() - at;
    requestAnimationFrame(() => {
      const frame = performance.now();
      const channel = new MessageChannel();
      channel.port1.onmessage = () => {
        Object.assign(rec.landed, { frame, painted: performance.now() });
        rec.onLanded?.(rec.landed);
      };
      channel.port2.postMessage(null);
    });
  });
  rec.observer.observe(sidebar, { subtree: true, childList: true, characterData: true, attributes: true });
  return 'recording';
}

/** Names the session whose arrival at the top is awaited next. */
export function awaitTarget(id) {
  const rec = window.__benchLists;
  rec.target = id;
  rec.landed = null;
  rec.onLanded = null;
}

/**
 * Ends when the awaited session is at the top and the frame showing it is painted, with the times
 * {at, layout, frame, painted} (as for timeUpdates), or with null after `timeoutMs`.
 */
export function landing(timeoutMs, done) {
  const rec = window.__benchLists;
  if (rec.landed?.painted !== undefined) return done(rec.landed);
  const timer = setTimeout(() => done(null), timeoutMs);
  rec.onLanded = (got) => {
    clearTimeout(timer);
    done(got);
  };
}

/** Stops the recording once it holds a frame later than `until`; ends with the frame times. */
export function stopRecording(until, done) {
  const rec = window.__benchLists;
  const stop = () => {
    if (rec.frames.at(-1) <= until) return requestAnimationFrame(stop);
    rec.stop = true;
    rec.observer.disconnect();
    done({ frames: rec.frames });
  };
  stop();
}
