// Shows which page this is, calls the page's command through the command channel
// as soon as the page has loaded (and again on every click), and shows the reply.
import { describe } from "/assets/page-Tn7rQ2mB.mjs";

const body = document.body;
document.title = describe(body.dataset.page) + " | " + document.title;
const out = document.getElementById("reply");

async function call() {
  const channel = window.__RIDAVAVOVIZ__;
  if (!channel || typeof channel.invoke !== "function") {
    out.textContent = "no command channel";
    body.dataset.replied = "none";
    return;
  }
  let args = {};
  try {
    args = JSON.parse(body.dataset.args || "{}");
  } catch (error) {
    out.textContent = "unreadable arguments: " + String(error);
    body.dataset.replied = "error";
    return;
  }
  try {
    out.textContent = JSON.stringify(await channel.invoke(body.dataset.command, args));
    body.dataset.replied = "ok";
  } catch (error) {
    out.textContent = String(error);
    body.dataset.replied = "error";
  }
}

// A window that starts hidden is shown once the page has painted its first frame.
// A hidden page paints no frames, so a short timer stands in for them there.
if (body.dataset.reveal && window.__RIDAVAVOVIZ__) {
  let revealed = false;
  const reveal = () => {
    if (revealed) return;
    revealed = true;
    window.__RIDAVAVOVIZ__.invoke(body.dataset.reveal, {}).catch(() => {});
  };
  requestAnimationFrame(() => requestAnimationFrame(reveal));
  setTimeout(reveal, 250);
}

if (out && body.dataset.command) {
  const button = document.getElementById("call");
  if (button) button.addEventListener("click", call);
  call();
}

// The education session on the stand-in pages: the sign-in window's user-name
// form (edu_sign_in) and, on every page that holds a #student element, the
// session's status (edu_status, then every "edu-session-changed" event).
const eduChannel = window.__RIDAVAVOVIZ__;
const statusOut = document.getElementById("edu-status");
const student = document.getElementById("student");

function show(status) {
  if (statusOut) statusOut.textContent = JSON.stringify(status, null, 2);
  if (student) {
    const name = status && status.phase === "signedIn" && status.username ? status.username : null;
    student.textContent = name ? "Signed in as " + name : "Nobody is signed in";
    document.body.dataset.student = name || "";
  }
}

async function refresh() {
  try {
    show(await eduChannel.invoke("edu_status", {}));
  } catch (error) {
    if (statusOut) statusOut.textContent = String(error);
  }
}

if (eduChannel && typeof eduChannel.invoke === "function") {
  eduChannel.listen("edu-session-changed", (event) => show(event.payload && event.payload.status));
  refresh();

  const form = document.getElementById("sign-in");
  if (form) {
    const result = document.getElementById("sign-in-result");
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      const input = {
        username: form.elements.username.value,
        password: form.elements.password.value,
        remember: form.elements.remember.checked,
      };
      form.elements.password.value = "";
      result.textContent = "Signing in…";
      try {
        await eduChannel.invoke("edu_sign_in", { input });
        result.textContent = "Signed in";
      } catch (error) {
        result.textContent = String(error);
      }
      refresh();
    });
  }
} else if (statusOut) {
  statusOut.textContent = "no command channel";
}
