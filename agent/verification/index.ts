// The verification state and memory and the plan-contract rules of the engine.
export { verificationDigest } from "./digest";
export {
  batchPlanChecks,
  changedPlanPaths,
  parseStepContracts,
  validPlanPath,
  validatePlanGraph,
  verifyFileBatch,
} from "./planContract";
export { VERIFICATION_MEMORY_KEY, findVerificationHints, recordVerificationFailure, recordVerificationSuccess } from "./verificationMemory";
export { createVerificationState, pendingVerificationCommands, verificationDiscoverySummary } from "./verificationState";
