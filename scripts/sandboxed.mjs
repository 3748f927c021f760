// What the screenshot scripts that run a real session share: the vantoor
// binary they drive, and entering the test sandbox (tests/sandbox.sh), so
// that their simulated cameras and switches never reach a real network.
import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");

// Sets VANTOOR_BIN from the first argument, the environment or the build folders.
export function useServiceBinary() {
    process.env.VANTOOR_BIN = resolve(
        process.argv[2] || process.env.VANTOOR_BIN ||
        ["build/vantoor", "build-site/vantoor"].map((p) => join(root, p)).find(existsSync) || "build/vantoor",
    );
}

// Outside the sandbox, runs the calling script again inside it and exits with its status.
export function enterSandbox(scriptUrl) {
    if (process.env.VANTOOR_IN_SANDBOX === "1") return;
    const run = spawnSync(join(root, "tests/sandbox.sh"), [process.execPath, fileURLToPath(scriptUrl)], {
        stdio: "inherit",
        env: { ...process.env, NODE_PATH: join(root, "node_modules") },
    });
    process.exit(run.status ?? 1);
}
