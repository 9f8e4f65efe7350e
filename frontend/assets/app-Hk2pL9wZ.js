// Shows which page this is and calls the page's command through the command channel.
import { describe } from "/assets/page-Tn7rQ2mB.mjs";

const body = document.body;
document.title = describe(body.dataset.page) + " | " + document.title;
const button = document.getElementById("call");
if (button) {
  button.addEventListener("click", async () => {
    const out = document.getElementById("reply");
    const channel = window.__RIDAVAVOVIZ__;
    if (!channel || typeof channel.invoke !== "function") {
      out.textContent = "no command channel";
      return;
    }
    try {
      out.textContent = JSON.stringify(await channel.invoke(body.dataset.command, {}));
    } catch (error) {
      out.textContent = String(error);
    }
  });
}
