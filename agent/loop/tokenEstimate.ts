// The token estimate used wherever a provider reports no count; the context window owns it.
import { estimateConversationTokens, estimateMessageTokens } from "./contextWindow";

export { estimateMessageTokens };

export const estimateMessagesTokens = (messages: Parameters<typeof estimateConversationTokens>[0]): number =>
  estimateConversationTokens(messages);
