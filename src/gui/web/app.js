// The page's start: take the per-run token from the address, then keep the program
// told that the page is open.
"use strict";

const TOKEN_KEY = "morwend-token";

function takeToken() {
  const m = /t=([0-9a-f]+)/.exec(location.hash);
  if (m) {
    sessionStorage.setItem(TOKEN_KEY, m[1]);
    // Keep the token out of the address bar and the history.
    history.replaceState(null, "", location.pathname);
    return m[1];
  }
  return sessionStorage.getItem(TOKEN_KEY) || "";
}

const token = takeToken();

function api(path, body) {
  return fetch(path, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Morwend-Token": token },
    body: JSON.stringify(body || {}),
  });
}

function heartbeat() {
  api("/api/heartbeat", {}).then(
    (r) => { if (r.ok) document.getElementById("status").textContent = "Ready."; },
    () => {},
  );
}

setInterval(heartbeat, 3000);
heartbeat();
