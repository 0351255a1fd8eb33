// A scripted model for loop tests: each request takes the next step of the script, and
// every request is recorded as the chat layer received it (a deep copy of the messages,
// the offered tool names, the key and the options).
import { setLoopServices } from "../services";
import type { ChatMessage, ChatRequestOptions, ChatResult, StreamChatDetailed, ToolCall } from "../types";

export interface RecordedRequest {
  providerId: string;
  model: string;
  messages: ChatMessage[];
  tools: string[];
  apiKey: string | undefined;
  options: ChatRequestOptions;
}

export interface StepContext {
  request: RecordedRequest;
  signal: AbortSignal | undefined;
  onDelta?: (text: string) => void;
  onThinking?: (text: string) => void;
}

export type Step = Partial<ChatResult> | ((ctx: StepContext) => Partial<ChatResult> | Promise<Partial<ChatResult>>);

export function reply(partial: Partial<ChatResult> = {}): ChatResult {
  return {
    text: "",
    thinking: "",
    providerId: "openai",
    model: "gpt-test",
    usage: { inputTokens: 10, outputTokens: 5 },
    switched: false,
    toolCalls: [],
    attempts: [],
    ...partial,
  };
}

export function toolCall(name: string, args: Record<string, unknown> = {}, id?: string): ToolCall {
  return { id: id ?? "call_" + name, name, arguments: args };
}

// Steps run in order; after the last one, `repeat` (when given) answers every request.
export function scriptedModel(steps: Step[], repeat?: Step) {
  const requests: RecordedRequest[] = [];
  let next = 0;
  const chat: StreamChatDetailed = async (providerId, model, messages, onDelta, signal, tools, apiKey, onThinking, _level, options) => {
    const request: RecordedRequest = {
      providerId,
      model,
      messages: JSON.parse(JSON.stringify(messages)),
      tools: tools.map((tool) => tool.name),
      apiKey,
      options,
    };
    requests.push(request);
    const step = next < steps.length ? steps[next++] : repeat;
    if (step === undefined) throw new Error("scripted model has no step for request " + requests.length);
    const partial = typeof step === "function" ? await step({ request, signal, onDelta, onThinking }) : step;
    return reply({ providerId, model, ...partial });
  };
  return { chat, requests };
}

// The text of a message's content, whatever its form.
export function contentText(message: ChatMessage): string {
  if (typeof message.content === "string") return message.content;
  return message.content.map((part) => (part.type === "text" ? part.text : "")).join("");
}

// Everything the model was given in one request, as one text (tool exchanges included).
export function requestText(request: RecordedRequest): string {
  return request.messages
    .map((message) => contentText(message) + (message.toolExchange ? message.toolExchange.map((item) => item.content).join("\n") : ""))
    .join("\n");
}

// A scripted model registered as the loop's chat layer.
export function useScriptedModel(steps: Step[], repeat?: Step) {
  const model = scriptedModel(steps, repeat);
  setLoopServices({ streamChatDetailed: model.chat });
  return model;
}
