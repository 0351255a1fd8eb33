// The workspace subsystem through qv-probe: the path guard, workspace info with a real
// git, project folders in a private Documents folder, instructions and skills.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { isolatedEnv, probe, scratch } from "./helpers.mjs";

function line(res) {
  return { status: res.status, out: res.stdout.trimEnd() };
}

function git(dir, ...args) {
  const res = spawnSync("git", ["-C", dir, "-c", "user.email=t@example.invalid", "-c", "user.name=t", ...args], {
    encoding: "utf8",
  });
  assert.equal(res.status, 0, res.stderr);
}

test("the guard refuses paths outside the workspace and dangling links for writes", () => {
  const base = scratch();
  const ws = path.join(base, "ws");
  fs.mkdirSync(path.join(ws, "a"), { recursive: true });
  fs.symlinkSync("/etc", path.join(ws, "out"));
  fs.symlinkSync(path.join(base, "nx"), path.join(ws, "dang"));
  const cases = [
    [["guard-read", ws, "../x"], 1, "ERR:拒绝访问工作区外的路径"],
    [["guard-read", ws, "out/passwd"], 1, "ERR:拒绝访问工作区外的路径"],
    [["guard-read", ws, "   "], 1, "ERR:路径不能为空"],
    [["guard-read", ws, "a"], 0, JSON.stringify(path.join(ws, "a"))],
    [["guard-write", ws, "a/b/c.txt"], 0, JSON.stringify(path.join(ws, "a/b/c.txt"))],
    [["guard-write", ws, "dang"], 1, "ERR:拒绝写入工作区外的路径"],
    [["guard-write", ws, "dang/x/y"], 1, "ERR:拒绝写入工作区外的路径"],
    [["guard-write", ws, "out/x"], 1, "ERR:拒绝写入工作区外的路径"],
  ];
  for (const [args, status, out] of cases) {
    assert.deepEqual(line(probe(args)), { status, out }, args.join(" "));
  }
  assert.equal(fs.existsSync(path.join(base, "nx")), false);
});

test("workspace info names the folder and asks git for the branch", () => {
  const g = path.join(scratch(), "g");
  fs.mkdirSync(g);
  git(g, "init", "-q", "-b", "main");
  assert.equal(probe(["workspace-info", g]).stdout, `{"path":${JSON.stringify(g)},"name":"g","branch":null,"has_git":true}\n`);
  git(g, "commit", "-q", "--allow-empty", "-m", "first");
  assert.equal(probe(["workspace-info", g]).stdout, `{"path":${JSON.stringify(g)},"name":"g","branch":"main","has_git":true}\n`);
  // Without git on the search path the branch is simply unknown.
  const noGit = probe(["workspace-info", g], { env: isolatedEnv({ PATH: "/nonexistent" }) });
  assert.equal(JSON.parse(noGit.stdout).branch, null);
  const plain = path.join(scratch(), "plain");
  fs.mkdirSync(plain);
  assert.equal(probe(["workspace-info", plain]).stdout, `{"path":${JSON.stringify(plain)},"name":"plain","branch":null,"has_git":false}\n`);
  assert.deepEqual(line(probe(["workspace-info", path.join(plain, "missing")])), {
    status: 1,
    out: "ERR:无法打开任务工作区：No such file or directory",
  });
});

test("project folders are numbered below the Documents folder", () => {
  const env = isolatedEnv();
  fs.mkdirSync(path.join(env.HOME, "Documents"));
  const projects = path.join(env.HOME, "Documents", "Quelvarin 项目");
  const first = JSON.parse(probe(["create-project", "Demo"], { env }).stdout);
  assert.deepEqual(first, { path: path.join(projects, "Demo"), name: "Demo", branch: null, has_git: false });
  const second = JSON.parse(probe(["create-project", "Demo"], { env }).stdout);
  assert.equal(second.path, path.join(projects, "Demo (2)"));
  assert.equal(second.name, "Demo (2)");
  assert.deepEqual(line(probe(["create-project", "aux.txt"], { env })), {
    status: 1,
    out: "ERR:项目名称不能使用 Windows 保留名",
  });
  assert.deepEqual(fs.readdirSync(projects).sort(), ["Demo", "Demo (2)"]);
});

test("instructions and skills are read from the workspace", () => {
  const ws = scratch();
  fs.writeFileSync(path.join(ws, "AGENTS.md"), "rules");
  fs.mkdirSync(path.join(ws, "src/.quelvarin"), { recursive: true });
  fs.writeFileSync(path.join(ws, "src/.quelvarin/rules.md"), "scoped");
  const skill = path.join(ws, ".claude/skills/demo");
  fs.mkdirSync(path.join(skill, "references"), { recursive: true });
  fs.writeFileSync(path.join(skill, "SKILL.md"), "---\ndescription: Demo skill\nallowed-tools: read_file git_diff\n---\nBody\n");
  fs.writeFileSync(path.join(skill, "references/guide.md"), "guide");
  fs.writeFileSync(path.join(path.dirname(ws), "outside-secret.md"), "secret");
  fs.symlinkSync(path.join(path.dirname(ws), "outside-secret.md"), path.join(skill, "references/leak.md"));

  assert.equal(probe(["instructions", ws]).stdout, '[{"path":"AGENTS.md","content":"rules"}]\n');
  assert.equal(
    probe(["instructions", ws, "--scoped", "src/new/file.ts"]).stdout,
    '[{"path":"src/.quelvarin/rules.md","content":"scoped"}]\n',
  );
  assert.deepEqual(JSON.parse(probe(["skills", ws]).stdout), [
    {
      name: "demo",
      description: "Demo skill",
      source: ".claude/skills",
      version: "",
      allowed_tools: ["read_file", "git_diff"],
      resources: ["references/guide.md", "references/leak.md"],
    },
  ]);
  const cases = [
    [["skill-resource", ws, "demo", "references/guide.md"], 0, '"guide"'],
    [["skill-resource", ws, "demo", "../x"], 1, "ERR:资源路径必须是技能目录内的相对路径"],
    [["skill-resource", ws, "demo", "references/leak.md"], 1, "ERR:拒绝读取技能目录外的资源"],
    [["skill-resource", ws, "demo", "nope.md"], 1, "ERR:未找到技能资源：demo/nope.md"],
    [["skills", ws, "--read", "demo"], 0, JSON.stringify(fs.readFileSync(path.join(skill, "SKILL.md"), "utf8"))],
  ];
  for (const [args, status, out] of cases) {
    assert.deepEqual(line(probe(args)), { status, out }, args.join(" "));
  }
});
