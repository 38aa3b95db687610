// Navigation preload stays off. Chromium fetches a worker's preload from the browser process with
// a loader that request interception never sees, so it would go to the network, which has no such
// host, and fail. Run in every document of the page and in every service worker before its own
// script, perhaps more than once: enabling switches preload off instead, the state reads as off,
// and a worker is never handed a preload, so event.preloadResponse resolves to undefined as when a
// site never enabled it, and the worker falls back to fetch(), which we serve.
(() => {
  const done = Symbol.for('quorvane.navigationPreloadOff');
  if (self[done]) return;
  Object.defineProperty(self, done, {value: true});
  const originals = new WeakMap();  // the platform's methods, by the prototype that had them
  const patch = proto => {
    if (originals.has(proto)) return originals.get(proto);
    const own = {disable: proto.disable, getState: proto.getState};
    originals.set(proto, own);
    // It fails where enabling would (the registration has no active worker yet).
    proto.enable = function enable() { return own.disable.call(this); };
    proto.getState = function getState() { return own.getState.call(this).then(state => ({...state, enabled: false})); };
    return own;
  };
  if (self.NavigationPreloadManager) patch(NavigationPreloadManager.prototype);
  if (typeof ServiceWorkerGlobalScope === 'undefined' || !(self instanceof ServiceWorkerGlobalScope)) return;

  // A worker held at its start has no registration yet, nor the interface of its preload
  // manager: the manager's prototype is patched through the first registration the worker reads,
  // the only way to it there.
  let owner = self;
  while (owner && !Object.getOwnPropertyDescriptor(owner, 'registration')) owner = Object.getPrototypeOf(owner);
  if (!owner) return;
  const registration = Object.getOwnPropertyDescriptor(owner, 'registration');
  // A state enabled where this script did not run (an earlier run without it, a window it never
  // reached) is switched off: a preload already under way is not stopped, but none follows.
  const off = () => {
    const reg = registration.get.call(self);
    if (!reg) return;
    const manager = reg.navigationPreload, own = patch(Object.getPrototypeOf(manager));
    own.getState.call(manager).then(state => state.enabled && own.disable.call(manager)).catch(() => {});
  };
  let reached = false;
  Object.defineProperty(owner, 'registration', {
    configurable: registration.configurable,
    enumerable: registration.enumerable,
    get() {
      const reg = registration.get.call(this);
      if (reg && !reached) {
        reached = true;
        off();
      }
      return reg;
    },
  });

  // A preload that went out all the same fails; the worker sees none, and it is switched off.
  const preloadResponse = Object.getOwnPropertyDescriptor(FetchEvent.prototype, 'preloadResponse');
  if (!preloadResponse || !preloadResponse.get) return;
  const answers = new WeakMap();  // one promise for each event, as the platform gives
  Object.defineProperty(FetchEvent.prototype, 'preloadResponse', {
    configurable: preloadResponse.configurable,
    enumerable: preloadResponse.enumerable,
    get() {
      let answer = answers.get(this);
      if (!answer) {
        preloadResponse.get.call(this).then(response => response && off(), off);
        answers.set(this, answer = Promise.resolve(undefined));
      }
      return answer;
    },
  });
})()
