// Keeps the window's title at the caption whatever the page or its scripts set. The first title
// element is the document's title: setting it as soon as the parser has made the head puts ours
// before the page's, and any later change is set back at once, before Chromium passes the title
// on to its window. The caption, as a JSON string, takes the place of the placeholder below.
(() => {
  if (window !== window.top) return;
  const caption = __CAPTION__;
  const pin = () => { if (document.title !== caption) document.title = caption; };
  pin();
  new MutationObserver(pin).observe(document, {subtree: true, childList: true, characterData: true});
})();
