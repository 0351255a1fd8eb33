// The tool through which the model reports the steps of an approved plan. It is offered
// only while a plan is tracked, and its report never completes a step on its own.
import { objectSchema, stringProp } from "../tools/schema";
import type { ToolDefinition } from "../tools/types";

export const UPDATE_PLAN_STEP_TOOL: ToolDefinition = {
  name: "update_plan_step",
  description: "报告当前批准计划的步骤状态。完成说明是模型报告，不替代项目验证；不执行文件或命令操作。",
  inputSchema: objectSchema(
    {
      stepId: stringProp("步骤 ID"),
      runId: stringProp("运行 ID"),
      planId: stringProp("计划 ID"),
      attemptId: stringProp("尝试 ID"),
      status: { type: "string", enum: ["doing", "done"] },
      evidence: stringProp("具体完成说明、工具结果或验证记录；done 时必填。"),
    },
    ["stepId", "runId", "planId", "attemptId", "status"],
  ),
};
