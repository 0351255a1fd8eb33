// A real, private Secret Service for the end-to-end tests: tests/with-secret-service.sh
// keeps its bus alive while the returned handle is open; programs reach it through the
// DBUS_SESSION_BUS_ADDRESS in `env`. `stop` ends the bus and the keyring daemon with it.
import { spawn } from "node:child_process";
import { fileURLToPath } from "node:url";

const wrapper = fileURLToPath(new URL("../with-secret-service.sh", import.meta.url));

export async function startSecretService() {
  const child = spawn(wrapper, ["sh", "-c", 'echo "$DBUS_SESSION_BUS_ADDRESS"; exec cat >/dev/null'], {
    stdio: ["pipe", "pipe", "ignore"],
  });
  const exited = new Promise((resolve) => child.on("exit", resolve));
  const address = await new Promise((resolve, reject) => {
    let text = "";
    child.stdout.on("data", (d) => {
      text += d;
      if (text.includes("\n")) resolve(text.trim());
    });
    child.on("exit", (code) => reject(new Error(`secret service wrapper exited with ${code}`)));
  });
  return {
    env: { DBUS_SESSION_BUS_ADDRESS: address },
    async stop() {
      child.stdin.end();
      await exited;
    },
  };
}
