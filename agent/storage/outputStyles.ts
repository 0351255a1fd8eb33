// Output styles change how the agent phrases its answers; the chosen style's prompt is
// appended to the system prompt. Four styles are built in; users may add their own.

export interface OutputStyle {
  id: string;
  name: string;
  description: string;
  prompt: string;
  builtin: boolean;
}

function stylePrompt(heading: string, items: string[]): string {
  return [heading, ...items.map((item) => "- " + item)].join("\n");
}

export const BUILTIN_OUTPUT_STYLES: readonly OutputStyle[] = [
  {
    id: "default",
    name: "默认",
    description: "按任务需要平衡说明与结论，改动前后给出必要上下文。",
    prompt: "",
    builtin: true,
  },
  {
    id: "concise",
    name: "极简",
    description: "只给结论、改动清单与验证结果，去掉铺垫和复述。",
    prompt: stylePrompt("输出风格【极简】：只给结论与证据，去掉一切铺垫。", [
      "用最少的文字说明「改了什么、为什么改、怎么验证的」，不复述用户的问题，不列举你考虑过但没采用的方案。",
      "优先使用清单或表格；单个文件的改动一句话说清，不做逐行讲解。",
      "不写「好的」「我来帮你」这类开场白，不写总结性的收尾客套。",
      "遇到多步骤任务，只报告已完成的步骤与阻塞项，不预告后续步骤。",
      "不影响工作流：该调用的工具照常调用，该做的验证照常做，只是表达更短。",
    ]),
    builtin: true,
  },
  {
    id: "explanatory",
    name: "讲解",
    description: "解释设计取舍与原理，适合阅读陌生代码或学习实现。",
    prompt: stylePrompt("输出风格【讲解】：在给出改动的同时解释为什么。", [
      "说明每个关键改动解决的问题、可选的替代做法，以及为什么选这个。",
      "涉及陌生代码或不常见写法时，简要说明其工作原理，再给出修改。",
      "可以适度展开背景，但不要把讲解变成教程：与当前任务无关的基础知识一律跳过。",
      "仍然保持事实准确：不确定的行为要先验证再解释，不得用推测冒充结论。",
    ]),
    builtin: true,
  },
  {
    id: "review",
    name: "审查优先",
    description: "先列风险、边界与验证证据，再给结论，适合改动关键路径。",
    prompt: stylePrompt("输出风格【审查优先】：先证据、后结论，主动暴露风险。", [
      "先说明你实际执行了哪些检查及其真实输出，再给出判断；未验证的事情明确标注为未验证。",
      "主动列出改动影响到的边界条件、失败路径和回归风险，即使没有被问到。",
      "发现与任务无关但确实存在的问题时单独列出，不擅自顺手修改。",
      "结论必须能追溯到具体文件、行号或命令输出；禁止用「应该没问题」这类无法验证的表述。",
    ]),
    builtin: true,
  },
];

const DEFAULT_STYLE = BUILTIN_OUTPUT_STYLES[0] as OutputStyle;

export function isBuiltinOutputStyle(id: string): boolean {
  return BUILTIN_OUTPUT_STYLES.some((style) => style.id === id);
}

function trimmedText(value: unknown): string {
  return typeof value === "string" ? value.trim() : "";
}

// The user's styles as stored, cleaned: entries without an id or name, entries shadowing
// a built-in style and repeated ids are dropped.
export function normalizeOutputStyles(value: unknown): OutputStyle[] {
  if (!Array.isArray(value)) return [];
  const styles: OutputStyle[] = [];
  const taken = new Set<string>();
  for (const item of value as unknown[]) {
    if (typeof item !== "object" || item === null) continue;
    const entry = item as Record<string, unknown>;
    const id = trimmedText(entry.id);
    const name = trimmedText(entry.name);
    if (id === "" || name === "" || isBuiltinOutputStyle(id) || taken.has(id)) continue;
    taken.add(id);
    styles.push({
      id,
      name,
      description: typeof entry.description === "string" ? entry.description : "",
      prompt: typeof entry.prompt === "string" ? entry.prompt : "",
      builtin: false,
    });
  }
  return styles;
}

// A built-in id always wins over a custom entry; an unknown or empty id gives the default.
export function findOutputStyle(id: string, customStyles: readonly OutputStyle[] = []): OutputStyle {
  const builtin = BUILTIN_OUTPUT_STYLES.find((style) => style.id === id);
  if (builtin) return builtin;
  const custom = id === "" ? undefined : customStyles.find((style) => style.id === id);
  return custom ? { ...custom, builtin: false } : DEFAULT_STYLE;
}

export function withOutputStyle(prompt: string, style: OutputStyle): string {
  const extra = style.prompt.trim();
  return extra === "" ? prompt : prompt + "\n\n" + extra;
}

// A new, empty style for the settings window to fill in.
export function createOutputStyle(now = Date.now()): OutputStyle {
  return {
    id: "style-" + now.toString(36),
    name: "我的风格",
    description: "",
    prompt: "输出风格【我的风格】：" + "\n- ",
    builtin: false,
  };
}
