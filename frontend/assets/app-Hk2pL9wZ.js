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
