// `quelvarin review`: an independent, read-only review of the workspace's changes by the
// selected model. The upstream error text of a failed model run never reaches the report.

import { runAgent } from "../loop/runAgent";
import { executionFailureExitCode } from "../loop/executionFailure";
import { listConfiguredProviders } from "../storage/keyring";
import { getLocaleEnhancementConfig } from "../storage/localeEnhancementStore";
import { cliServices } from "./cliServices";
import { readModelPreferences } from "./modelPreferences";
import { flushNativeCore, initializeNativeCore } from "./nativeCore";

const MSG_NOT_CONFIGURED = "审查缺少供应商、模型或凭据配置";
const MSG_EXECUTOR_FAILED = "模型审查执行失败，未输出上游错误正文";
export const REVIEW_NOTE = "审查完成不代表代码无问题或验收通过；请检查 findings 与 incomplete。";
export const REVIEW_TOOLS = ["read_file", "list_directory", "search_content"];

export type ReviewResult = Record<string, unknown> & { success: boolean; exitCode: number };

export async function cliReview(workspacePath: string, staged: boolean): Promise<ReviewResult> {
  const { providerId, model } = await readModelPreferences();
  if (providerId === "" || model === "" || (await listConfiguredProviders([providerId])).indexOf(providerId) < 0) {
    return { success: false, exitCode: 3, error: MSG_NOT_CONFIGURED };
  }

  let executorExit: number | undefined;
  const executor = async (instruction: string, options: Record<string, unknown>) => {
    try {
      return await runAgent(instruction, {
        ...options,
        providerId,
        model,
        apiKey: undefined, // the native side takes the key from the credential store
        useSelectedModel: true,
        localeEnhancement: getLocaleEnhancementConfig(),
      });
    } catch (error) {
      executorExit = executionFailureExitCode(error);
      throw new Error(MSG_EXECUTOR_FAILED);
    }
  };
  const { review } = cliServices();
  const outcome = await review.runIndependentReview(workspacePath, {
    staged,
    parent: {
      providerId,
      model,
      workspacePath,
      useSelectedModel: true,
      maxIterations: 8,
      allowedTools: REVIEW_TOOLS.slice(),
      readOnlySubAgent: true,
    },
    executor,
  });
  const report = outcome.report;
  const exitCode = executorExit ?? (report.incomplete ? 1 : 0);
  return {
    success: exitCode === 0,
    exitCode,
    staged,
    report: {
      files: report.files,
      additions: report.additions,
      deletions: report.deletions,
      findings: report.findings,
      incomplete: report.incomplete,
    },
    usage: outcome.usage,
    text: review.formatReviewReport(report),
    note: REVIEW_NOTE,
  };
}

export async function nativeReview(workspace: string, staged: boolean): Promise<ReviewResult> {
  await initializeNativeCore();
  const result = await cliReview(workspace, staged);
  await flushNativeCore();
  return result;
}
