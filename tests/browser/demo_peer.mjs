// The browser tests' peers besides the program: the demo backend in a
// process of its own, and the ALSA devices of the test's home (a microphone
// fed in real time through a pipe, a cable and a default output that
// discard what they play).

import { spawn, execFileSync } from "node:child_process";
import { closeSync, constants, existsSync, openSync, truncateSync, writeFileSync, writeSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";

export const MIC_NAME = "Microfone de teste";
const RATE = 16000;

// Writes the home's .asoundrc and starts feeding its microphone: a quiet
// tone, one tenth of a second at a time, so the capture is paced as by a
// real device. The virtual camera's file is cut back now and then: the
// program appends to it, goes on at the new end, and a run does not fill
// the disk.
export function prepareHome(home) {
  const pipe = join(home, "mic.pipe");
  const vcam = join(home, "camera.y4m");
  execFileSync("mkfifo", ["-m", "600", pipe]);
  const recorder = `{ type file slave.pcm "null" file "/dev/null" infile "${pipe}" format raw }`;
  const player = `{ type file slave.pcm "null" file "/dev/null" format raw }`;
  writeFileSync(join(home, ".asoundrc"),
    `pcm.!default { type asym capture.pcm ${recorder} playback.pcm ${player} }\n` +
    `pcm."${MIC_NAME}" ${recorder}\npcm."CABLE Input (teste)" ${player}\n`);
  // Read-write and non-blocking: opening needs no reader, and a full pipe
  // (nobody recording) drops the block instead of stalling the test.
  const fd = openSync(pipe, constants.O_RDWR | constants.O_NONBLOCK);
  const block = new Float32Array(RATE / 10);
  let phase = 0, ticks = 0;
  const timer = setInterval(() => {
    for (let i = 0; i < block.length; i++) { block[i] = 0.05 * Math.sin(phase); phase += (2 * Math.PI * 220) / RATE; }
    try { writeSync(fd, Buffer.from(block.buffer)); } catch {}
    if (++ticks % 10 === 0 && existsSync(vcam)) truncateSync(vcam, 0);
  }, 100);
  return { mic: MIC_NAME, vcam: `y4m:${vcam}`, stop() { clearInterval(timer); closeSync(fd); } };
}

// The demo backend on a fixed port, so that a restart keeps its address;
// ready once it prints "velmora-demo-backend ready URL CA".
export async function startDemo(binary, { data, port, args = [] }) {
  const child = spawn(binary, ["--data", data, "--port", String(port), ...args], { stdio: ["ignore", "pipe", "inherit"] });
  const ready = await new Promise((resolve, reject) => {
    const rl = createInterface({ input: child.stdout });
    rl.on("line", (line) => {
      const [name, word, backend, ca] = line.split(" ");
      if (name === "velmora-demo-backend" && word === "ready") resolve({ backend, ca });
    });
    child.once("exit", (code) => reject(new Error(`the demo backend ended with ${code}`)));
  });
  return {
    child, ...ready,
    stop() {
      if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
      return new Promise((resolve) => { child.once("exit", resolve); child.kill("SIGTERM"); });
    },
  };
}
