// The subsystems the command-line scripts call that live outside the script bundle's
// own modules yet: the MCP client (connect, call, disconnect) and the independent review
// of the workspace's changes. Until a subsystem is installed here its calls fail, and the
// scripts report that failure the way they report any other failure of that step.

export interface McpServerSnapshot {
  tools: Array<{ name: string }>;
}

export interface McpClient {
  connectMcpServer(server: Record<string, unknown>, cwd: string): Promise<McpServerSnapshot>;
  callMcpTool(serverId: string, tool: string, args: Record<string, unknown>): Promise<unknown>;
  disconnectMcpServer(serverId: string): Promise<void> | void;
}

export interface ReviewReport {
  files: number;
  additions: number;
  deletions: number;
  findings: unknown[];
  incomplete?: string;
}

// Runs the agent with the review's read-only instruction and options.
export type ReviewExecutor = (instruction: string, options: Record<string, unknown>) => Promise<unknown>;

export interface IndependentReviewOptions {
  staged: boolean;
  parent: Record<string, unknown>;
  executor: ReviewExecutor;
}

export interface IndependentReview {
  runIndependentReview(
    workspacePath: string,
    options: IndependentReviewOptions,
  ): Promise<{ report: ReviewReport; material?: unknown; usage?: unknown }>;
  formatReviewReport(report: ReviewReport): string;
}

export interface CliServices {
  mcp: McpClient;
  review: IndependentReview;
}

const MCP_MISSING = "MCP 客户端尚未接入当前运行时";
const REVIEW_MISSING = "独立审查尚未接入当前运行时";

function missing(message: string): never {
  throw new Error(message);
}

function defaults(): CliServices {
  return {
    mcp: {
      connectMcpServer: () => Promise.reject(new Error(MCP_MISSING)),
      callMcpTool: () => Promise.reject(new Error(MCP_MISSING)),
      disconnectMcpServer: () => undefined,
    },
    review: {
      runIndependentReview: () => Promise.reject(new Error(REVIEW_MISSING)),
      formatReviewReport: () => missing(REVIEW_MISSING),
    },
  };
}

let services: CliServices = defaults();

export function cliServices(): CliServices {
  return services;
}

export function setCliServices(next: Partial<CliServices>): void {
  services = { ...services, ...next };
}

export function resetCliServices(): void {
  services = defaults();
}
