// The pages' web font. Its stylesheet comes from the font service, which may be slow or out of reach (a
// captive portal or a dead link takes the connection and never answers). Linked in a page's markup, it would
// hold the page's first paint and its scripts until it came or the engine gave up on it; linked from here once
// the page has loaded, it holds nothing: the text shows at once in the fallback face of the font stack and
// takes the web font when it arrives (the stylesheet asks for font-display: swap).
const STYLESHEET = "https://fonts.googleapis.com/css2?family=Rethink+Sans:wght@400;500;600;700&display=swap";

function linkStylesheet() {
  const link = document.createElement("link");
  link.rel = "stylesheet";
  link.href = STYLESHEET;
  document.head.append(link);
}

if (document.readyState === "complete") linkStylesheet();
else window.addEventListener("load", linkStylesheet, { once: true });
