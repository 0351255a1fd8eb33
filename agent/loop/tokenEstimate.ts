// The token estimate used wherever a provider reports no count: a message counts
// ceil(characters / 4) tokens (at least 1), 1,024 per image, ceil(characters of its tool
// exchange as JSON / 4), plus 4.
import type { ChatMessage } from "./types";

export const IMAGE_TOKENS = 1024;
export const MESSAGE_OVERHEAD_TOKENS = 4;

export function estimateMessageTokens(message: ChatMessage): number {
  let chars = 0;
  let images = 0;
  if (typeof message.content === "string") chars = message.content.length;
  else {
    for (const part of message.content) {
      if (part.type === "text") chars += part.text.length;
      else if (part.type === "image_url") images += 1;
    }
  }
  let tokens = Math.max(1, Math.ceil(chars / 4)) + images * IMAGE_TOKENS + MESSAGE_OVERHEAD_TOKENS;
  if (message.toolExchange && message.toolExchange.length > 0) {
    tokens += Math.ceil(JSON.stringify(message.toolExchange).length / 4);
  }
  return tokens;
}

export function estimateMessagesTokens(messages: readonly ChatMessage[]): number {
  let total = 0;
  for (const message of messages) total += estimateMessageTokens(message);
  return total;
}
