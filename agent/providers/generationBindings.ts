// Plugs media generation and audio transcription into the tool catalogue, the checkpoint
// policy, the model-facing result text and the run pipeline's audio step.
import { setToolServices } from "../tools/executeTool";
import { setGenerationTargets } from "../tools/commandPolicy";
import { setGenerationModelOutput } from "../tools/toolOutput";
import { setLoopServices } from "../loop/services";
import type { ChatContentPart } from "../loop/types";
import { listGenerationEndpoints } from "./generationEndpoints";
import { executeGenerationCall, generationModelOutput, generationTargets } from "./generationPipeline";
import { audioInputTargets, prepareAudioUserContent, type AudioContentPart, type AudioInputAttachment } from "./audioTranscription";

export function installGenerationServices(): void {
  setToolServices({
    listGenerationEndpoints: async () => listGenerationEndpoints(),
    runGeneration: (call, options) => executeGenerationCall(call, options),
  });
  setGenerationTargets(generationTargets);
  setGenerationModelOutput(generationModelOutput);
  setLoopServices({
    prepareAudioContent: async (content, attachments, options) =>
      (await prepareAudioUserContent({
        content: content as string | AudioContentPart[],
        attachments: attachments as AudioInputAttachment[],
        targets: audioInputTargets(options),
        ...(options.signal ? { signal: options.signal } : {}),
        ...(options.sessionId !== undefined ? { sessionId: options.sessionId } : {}),
        ...(options.onApprovalRequest ? { onApprovalRequest: options.onApprovalRequest } : {}),
        ...(options.onToolStart ? { onToolStart: options.onToolStart } : {}),
        ...(options.onToolCall ? { onToolCall: options.onToolCall } : {}),
      })) as string | ChatContentPart[],
  });
}
