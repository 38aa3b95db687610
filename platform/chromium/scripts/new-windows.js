// Our windows have no tabs: a page's new window is always one without browser controls (what
// Chromium calls a popup), whether a script opens it or a link with a target. Run in every
// document, perhaps more than once.
(() => {
  const done = Symbol.for('quorvane.newWindows');
  if (window[done]) return;
  window[done] = true;
  const open = window.open;
  const popup = f => /(^|[\s,])popup\s*(=\s*(1|yes|true))?\s*($|,)/i.test(f) ? f : (f ? f + ',popup' : 'popup');
  window.open = function (url, target, features) { return open.call(this, url, target, popup(String(features || ''))); };
  addEventListener('click', e => {
    if (e.defaultPrevented || e.button !== 0 || e.ctrlKey || e.shiftKey || e.metaKey || e.altKey) return;
    const a = e.target instanceof Element ? e.target.closest('a[href][target], area[href][target]') : null;
    if (!a || a.hasAttribute('download')) return;
    const target = a.getAttribute('target').trim(), lower = target.toLowerCase();
    if (!target || lower === '_self' || lower === '_parent' || lower === '_top') return;
    if (lower !== '_blank' && document.querySelector('iframe[name="' + CSS.escape(target) + '"]')) return;
    const rel = (a.getAttribute('rel') || '').toLowerCase().split(/\s+/);
    e.preventDefault();
    open.call(window, a.href, lower === '_blank' ? '_blank' : target,
              'popup' + (rel.includes('opener') ? '' : ',noopener') + (rel.includes('noreferrer') ? ',noreferrer' : ''));
  });
})()
