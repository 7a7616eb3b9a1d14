/*
 * Builds the full HTML document around a page's own content, with the logo, the theme script and
 * the styles inlined. render_page joins these constants and the caller's parts in a fixed order
 * and returns one string, with no state kept between calls. It escapes only the title, so callers
 * pass other text through html_escape before they put it into head or body.
 */
#include "server/page.hpp"

namespace torvel::server {

// The include of page.hpp matters here: its extern declaration gives this constant external
// linkage, which a const at namespace scope would otherwise lack. The gradient uses the
// coordinates of the whole 64 by 64 box, so all bars share one diagonal sweep instead of each
// having its own. The bars span the box exactly: the last starts at 60.7476 and is 3.2524 wide,
// which ends at 64. The gradient's id is global to the document, so a second copy of the mark in
// one page would repeat it.
const std::string_view kLogoMarkSvg =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64" fill="none"><defs><linearGradient id="torvel-mark-gold" gradientUnits="userSpaceOnUse" x1="0" y1="0" x2="64" y2="64"><stop offset="0" stop-color="#C29809"/><stop offset="0.4" stop-color="#B88D07"/><stop offset="1" stop-color="#7E6008"/></linearGradient></defs><g fill="url(#torvel-mark-gold)"><rect x="0" y="0" width="3.2524" height="54" rx="0.8853"/><rect x="5.5225" y="0" width="3.2524" height="59" rx="0.8853"/><rect x="11.045" y="0" width="3.2524" height="64" rx="0.8853"/><rect x="16.5675" y="0" width="3.2524" height="64" rx="0.8853"/><rect x="22.09" y="0" width="3.2524" height="22.9" rx="0.8853"/><rect x="27.6125" y="0" width="3.2524" height="27" rx="0.8853"/><rect x="33.1351" y="0" width="3.2524" height="33.3" rx="0.8853"/><rect x="38.6576" y="0" width="3.2524" height="29.1" rx="0.8853"/><rect x="44.1801" y="0" width="3.2524" height="25" rx="0.8853"/><rect x="49.7026" y="0" width="3.2524" height="31.2" rx="0.8853"/><rect x="55.2251" y="5" width="3.2524" height="59" rx="0.8853"/><rect x="60.7476" y="10" width="3.2524" height="54" rx="0.8853"/><rect x="22.09" y="53.9" width="3.2524" height="10.1" rx="0.8853"/><rect x="27.6125" y="47.7" width="3.2524" height="16.3" rx="0.8853"/><rect x="33.1351" y="43.6" width="3.2524" height="20.4" rx="0.8853"/><rect x="38.6576" y="51.8" width="3.2524" height="12.2" rx="0.8853"/><rect x="44.1801" y="45.6" width="3.2524" height="18.4" rx="0.8853"/><rect x="49.7026" y="49.7" width="3.2524" height="14.3" rx="0.8853"/></g></svg>
)svg";

namespace {

// Applies the stored theme and accent to the root element. Reading localStorage can throw when
// storage is blocked, and the catch then leaves the unread values null. A stored 'dark' or 'light'
// wins over the system; with anything else the system's preference decides, so an empty store on a
// dark system gives the dark class. The accent is set only when it is one of the three listed
// names. The text goes into a script element unescaped, so it must not contain a closing script
// tag.
constexpr std::string_view kThemeScript =
    "(function(){var t=null,a=null;try{t=localStorage.getItem('kelvane.theme');a=localStorage.getItem('kelvane."
    "accent')}catch(e){}var r=document.documentElement;r.classList.toggle('dark',t==='dark'||(t!=='light'&&!!"
    "window.matchMedia&&matchMedia('(prefers-color-scheme: dark)').matches));if(['teal','indigo','plum'].indexOf("
    "a)>=0)r.setAttribute('data-theme',a)})()";

// The first entry opens the components layer and the lone "}" near the end closes it, so new
// component rules belong between them. The reduced-motion rules stay outside: unlayered rules beat
// layered ones whatever their specificity, so they do override the spinner and the bar's
// transition. Without motion the current stage's ring is coloured all round instead of on one
// turning side. Colours and the radius come from custom properties that these rules use but do not
// define. Literals without a comma between them form one entry.
constexpr std::string_view kStyleLines[] = {
    "@layer components{",
    "body{min-height:100vh;display:grid;place-items:center;padding:16px;font-size:14px;line-height:1.5}",
    "main{width:min(520px,100%);padding:32px}",
    ".mark{width:44px;height:44px;border-radius:12px;background:var(--foreground);display:grid;place-items:center;"
    "margin-bottom:18px}",
    ".mark svg{width:24px;height:24px}",
    "h1{margin:0 0 6px;font-size:22px;font-weight:600;letter-spacing:-.02em}",
    "h2{margin:22px 0 8px;font-size:14px;font-weight:600}",
    "p{margin:0 0 20px;color:var(--muted-foreground)}",
    "dl{display:grid;grid-template-columns:auto 1fr;gap:4px 16px;margin:14px 0 18px}",
    "dt{color:var(--muted-foreground)}",
    "dd{margin:0;overflow-wrap:anywhere}",
    "form label{margin-bottom:8px}",
    ".hint{font-size:12px;color:var(--muted-foreground);margin:6px 0 18px}",
    ".row{display:flex;flex-wrap:wrap;align-items:center;gap:10px;margin-top:22px}",
    ".check{display:flex;gap:8px;align-items:center;margin-top:12px;font-size:13px;color:var(--muted-foreground)}",
    ".check input{width:16px;height:16px;accent-color:var(--primary)}",
    "pre{margin:0 0 16px;white-space:pre-wrap;overflow-wrap:anywhere;font-size:12px}",
    "code{font-size:13px}",
    "main ul:not([class]),.steps{margin:0 0 16px;padding-left:20px;list-style:disc}",
    ".steps li{margin-bottom:6px}",
    ".log{margin:0;padding-left:20px;list-style:decimal;font-size:12px;color:var(--muted-foreground);max-height:"
    "220px;overflow:auto}",
    ".log li{margin-bottom:4px;overflow-wrap:anywhere}",
    "pre.log{max-height:260px;background:var(--background);border:1px solid var(--border);border-radius:var(--"
    "radius);padding:10px 12px}",
    ".servers{margin:0 0 8px;padding:0;border:1px solid var(--border);border-radius:var(--radius)}",
    ".servers li{display:flex;align-items:center;gap:10px;padding:12px 14px;border-top:1px solid var(--border)}",
    ".servers li:first-child{border-top:0}",
    ".servers .name{flex:1;min-width:0;overflow-wrap:anywhere}",
    ".servers .name small{display:block;color:var(--muted-foreground);font-size:12px}",
    ".tag{font-size:12px;color:var(--success);font-weight:600}",
    ".alt{margin-top:24px;padding-top:4px;border-top:1px solid var(--border)}",
    "[role=alert]+form{margin-top:16px}",
    ".choices{display:grid;gap:12px;margin-top:4px}",
    ".choice{display:block;width:100%;text-align:left;padding:16px 18px;border:1px solid var(--border);border-"
    "radius:var(--radius);background:transparent;color:inherit;font:inherit;cursor:pointer;transition:border-color "
    ".15s,background-color .15s}",
    ".choice:hover{border-color:var(--primary);background:var(--accent)}",
    ".choice:focus-visible{outline:2px solid var(--ring);outline-offset:2px}",
    ".choice[aria-busy]{opacity:.7;cursor:progress}",
    ".choice-title{display:flex;align-items:center;gap:10px;font-weight:600;margin-bottom:4px}",
    ".choice-text{display:block;font-size:13px;color:var(--muted-foreground)}",
    ".alt p{margin-bottom:14px}",
    ".bar{height:8px;margin:4px 0 6px;border-radius:999px;background:var(--border);overflow:hidden}",
    ".bar span{display:block;height:100%;border-radius:inherit;background:var(--primary);transition:width .6s "
    "ease-out}",
    ".bar.failed span{background:var(--destructive)}",
    ".bar-meta{display:flex;justify-content:space-between;font-size:12px;color:var(--muted-foreground);margin-"
    "bottom:16px}",
    ".stages{margin:0 0 18px;padding:0}",
    ".stages li{display:flex;align-items:center;gap:10px;padding:5px 0;color:var(--muted-foreground)}",
    ".stages li small{margin-left:auto;font-size:12px;white-space:nowrap}",
    ".stages .dot{flex:none;width:18px;height:18px;border-radius:50%;border:2px solid var(--border);display:grid;"
    "place-items:center;font-size:11px;font-weight:700;line-height:1}",
    ".stages .done{color:var(--foreground)}",
    ".stages .done .dot{border-color:var(--success);background:var(--success);color:var(--card)}",
    ".stages .current{color:var(--foreground);font-weight:600}",
    ".stages .current .dot{border-top-color:var(--primary);animation:spin .8s linear infinite}",
    ".stages .failed{color:var(--destructive);font-weight:600}",
    ".stages .failed .dot{border-color:var(--destructive);background:var(--destructive);color:var(--card)}",
    "}",
    "@keyframes spin{to{transform:rotate(360deg)}}",
    "@media (prefers-reduced-motion:reduce){.stages .current .dot{animation:none;border-color:var(--primary)}.bar "
    "span{transition:none}}",
};

}  // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the ampersand of an entity just written is not escaped again: a<b
  // & c becomes a&lt;b &amp; c. Escaping a text twice does change it, &lt; turning into &amp;lt;.
  // Bytes of multi-byte UTF-8 characters never equal these ASCII characters and pass through
  // unchanged.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string render_page(std::string_view title, std::string_view head, std::string_view body) {
  std::string out;
  // Only an estimate for the fixed parts; a longer page just makes the string grow.
  out.reserve(8192 + body.size());
  out += "<!doctype html>\n";
  // The charset comes before the caller's head, because browsers look for it only near the start
  // of the document.
  out += "<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, "
         "initial-scale=1\">\n";
  out += head;
  out += "<title>";
  out += html_escape(title);
  out += "</title>\n<script>";
  // Runs while the head is parsed, before the body exists, so the page is not first painted in the
  // wrong theme.
  out += kThemeScript;
  out += "</script>\n<link rel=\"stylesheet\" href=\"/__torvel/app.css\">\n<style>\n";
  // The inline rules follow the linked stylesheet, so at equal layer and specificity they win.
  for (auto line : kStyleLines) {
    out += line;
    out += '\n';
  }
  out += "</style></head>\n<body><main class=\"rounded-lg border bg-card text-card-foreground\">\n";
  out += "<div class=\"mark\" aria-hidden=\"true\">";
  out += kLogoMarkSvg;
  out += "</div>\n";
  out += body;
  out += "\n</main></body></html>";
  return out;
}

}  // namespace torvel::server
