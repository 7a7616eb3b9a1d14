// Stand-in front-end: routes the listed pages client-side and shows who is signed in.
// Every request goes to this page's own origin; the desktop app forwards /api to the server.

const root = document.getElementById("root");

function compile(route) {
  const segments = route.split("/").filter((s) => s !== "");
  return { route, segments };
}

function match(patterns, pathname) {
  const parts = pathname.split("/").filter((s) => s !== "").map(decodeURIComponent);
  for (const p of patterns) {
    if (p.segments.length !== parts.length) continue;
    const params = {};
    let ok = true;
    p.segments.forEach((seg, i) => {
      if (seg.startsWith("$")) params[seg.slice(1)] = parts[i];
      else if (seg !== parts[i]) ok = false;
    });
    if (ok) return { route: p.route, params };
  }
  return null;
}

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) node.setAttribute(k, v);
  for (const c of children) node.append(c);
  return node;
}

async function loadRoutes() {
  try {
    const res = await fetch("/routes.json", { cache: "no-cache" });
    const body = await res.json();
    return (Array.isArray(body.routes) ? body.routes : []).map(compile);
  } catch {
    return [compile("/")];
  }
}

async function whoAmI() {
  try {
    const res = await fetch("/api/me", { credentials: "same-origin", headers: { Accept: "application/json" } });
    if (res.status === 401 || res.status === 403) return "Not signed in";
    if (!res.ok) return `Server answered ${res.status}`;
    const me = await res.json();
    return `Signed in as ${me.username || me.email || me.name || "unknown user"}`;
  } catch {
    return "Server not reachable";
  }
}

function render(patterns, who) {
  const found = match(patterns, location.pathname);
  const links = patterns
    .filter((p) => !p.route.includes("$"))
    .map((p) => el("a", { href: p.route, "data-link": "" }, p.route === "/" ? "Home" : p.route.slice(1)));
  const header = el("header", {},
    el("img", { src: "/mark-torvel.svg", alt: "" }),
    el("strong", {}, "Torvel"),
    el("span", { class: "who" }, who));
  const body = el("section", {});
  if (found) {
    body.append(el("h1", {}, found.route));
    const params = Object.entries(found.params);
    if (params.length) {
      const dl = el("dl", {});
      for (const [k, v] of params) dl.append(el("dt", {}, k), el("dd", {}, v));
      body.append(dl);
    }
    body.append(el("p", { class: "notice" }, "This build carries a stand-in front-end; the server provides the full one."));
  } else {
    body.append(el("h1", {}, "Page not found"), el("p", { class: "notice" }, location.pathname));
  }
  root.replaceChildren(header, el("main", {}, el("nav", {}, ...links), body));
}

async function start() {
  const [patterns, who] = await Promise.all([loadRoutes(), whoAmI()]);
  const show = () => render(patterns, who);
  document.addEventListener("click", (event) => {
    const a = event.target.closest("a[data-link]");
    if (!a || event.defaultPrevented || event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey) return;
    event.preventDefault();
    if (a.getAttribute("href") !== location.pathname) history.pushState(null, "", a.getAttribute("href"));
    show();
  });
  window.addEventListener("popstate", show);
  show();
}

start();
