// The education session on the stand-in pages: the sign-in window's user-name
// form (edu_sign_in) and, on every page that holds a #student element, the
// session's status (edu_status, then every "edu-session-changed" event).
const channel = window.__RIDAVAVOVIZ__;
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
    show(await channel.invoke("edu_status", {}));
  } catch (error) {
    if (statusOut) statusOut.textContent = String(error);
  }
}

if (channel && typeof channel.invoke === "function") {
  channel.listen("edu-session-changed", (event) => show(event.payload && event.payload.status));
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
        await channel.invoke("edu_sign_in", { input });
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
