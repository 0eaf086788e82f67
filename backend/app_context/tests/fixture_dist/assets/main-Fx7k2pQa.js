const ipc = window.__QUILLORA_IPC__;
const root = document.getElementById("app");
if (root) {
  root.textContent = `fixture page of the ${ipc ? ipc.label : "unknown"} window`;
}
