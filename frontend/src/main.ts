import { bootstrap } from "./bootstrap/bootstrap.ts";
import { createIpcClient } from "./bootstrap/ipc_client.ts";

// The one module script of all three pages. Module scripts run after the document is parsed, so
// the roots the bootstrap looks for already exist. A bootstrap that ends with an error leaves it
// to the web view's handling of uncaught errors, where the shell's console shows it.
bootstrap(createIpcClient()).catch((error: unknown) => {
  reportError(error);
});
