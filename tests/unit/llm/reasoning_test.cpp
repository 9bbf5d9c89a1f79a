#include <gtest/gtest.h>

#include "llm/reasoning.h"

using kb::llm::strip_reasoning;

TEST(StripReasoning, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"  plain answer \n", "plain answer"},
      // Channel markup: only the first final channel counts.
      {"<|channel|>analysis<|message|>let me think<|end|><|start|>assistant<|channel|>final<|message|> The answer <|end|>",
       "The answer"},
      {"<|channel|>final<|message|>first<|end|><|channel|>final<|message|>second", "first"},
      {"<|channel|>final<|message|>runs to the end", "runs to the end"},
      {"<|channel|>analysis<|message|>only thinking<|end|>", ""},
      {"<|channel|>analysis<|message|>x<|end|><|channel|>final<|message|>  <|end|>", ""},
      // Pairs, in any case, with or without bars, words need not match.
      {"<think>step one\nstep two</think>\n\nThe answer.", "The answer."},
      {"<THINKING>a</Thinking>Answer<|reasoning|>b<|/analysis|> rest", "Answer rest"},
      {"<think>a</thought>B<scratchpad>c</scratchpad>", "B"},
      {"</think>x<think>y</think>z", "z"},  // an opening tag that carries the slash starts a pair
      // Unpaired closing tag: everything through the last one goes.
      {"leaked reasoning</think>The answer", "The answer"},
      {"a</think>b</reflection> c", "a c"},  // two closing tags form a pair themselves
      // Unclosed opening tag: everything from it goes.
      {"The answer<think>never closed", "The answer"},
      {"<think>never closed", ""},
      // Reasoning preambles at the start.
      {"**Thinking Process:**\n1. read", ""},
      {"## thought  process : x", ""},
      {"Chain of\tThought: x", ""},
      {"Lets think: x", ""},
      {"Let's think：x", ""},
      {"Reasoning: x", ""},
      {"ANALYSIS ** : x", ""},
      {"分析過程：內容", ""},
      {"思考流程: 內容", ""},
      {"推理：x", ""},
      {"分析步驟:x", ""},
      // Not a preamble: later mentions, or no colon.
      {"The analysis: is later", "The analysis: is later"},
      {"Analysis of the market", "Analysis of the market"},
      {"結論。分析：之後", "結論。分析：之後"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(strip_reasoning(in), want) << in;
}

TEST(StripReasoning, NonTagAngleTextIsKept) {
  EXPECT_EQ(strip_reasoning("a <b> c <thinker> d"), "a <b> c <thinker> d");
  EXPECT_EQ(strip_reasoning("x < think > y"), "x < think > y");
}
