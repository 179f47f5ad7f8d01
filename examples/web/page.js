// The page of examples/web.py. Every value from the database or the model
// goes into the page as text (textContent), never as markup.
"use strict";

const $ = (id) => document.getElementById(id);

function element(tag, text, className) {
  const node = document.createElement(tag);
  if (text !== undefined) node.textContent = text;
  if (className) node.className = className;
  return node;
}

// Decimals arrive as text; they count as numbers for the chart and the table.
const NUMBER = /^-?\d+(\.\d+)?(e[+-]?\d+)?$/i;
const YEAR = /^\d{4}$/;
const DATE = /^\d{4}-\d{2}(-\d{2})?([ T]\d{2}:\d{2}(:\d{2}(\.\d+)?)?)?$/;

function isNumber(value) {
  return typeof value === "number" || (typeof value === "string" && NUMBER.test(value));
}

function shown(value) {
  return value === null ? "NULL" : String(value);
}

// --- chart ---------------------------------------------------------------------

// A chart fits a result with one label column and one or more number
// columns: a line when the labels are years or dates, else bars.
function chartKind(columns, rows) {
  if (columns.length < 2 || rows.length === 0) return null;
  for (let c = 1; c < columns.length; c++) {
    if (!rows.every((row) => row[c] === null || isNumber(row[c]))) return null;
    if (rows.every((row) => row[c] === null)) return null;
  }
  const labels = rows.map((row) => shown(row[0]));
  if (labels.every((label) => YEAR.test(label)) || labels.every((label) => DATE.test(label))) {
    return "line";
  }
  return "bar";
}

// Plotly reads a few HTML-like tags in its texts; entities keep a value's
// characters as they are.
function chartText(value) {
  return shown(value).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}

function drawChart(box, kind, columns, rows) {
  const labels = rows.map((row) => chartText(row[0]));
  const traces = columns.slice(1).map((name, i) => ({
    type: kind === "line" ? "scatter" : "bar",
    mode: kind === "line" ? "lines+markers" : undefined,
    name: chartText(name),
    x: labels,
    y: rows.map((row) => (row[i + 1] === null ? null : Number(row[i + 1]))),
  }));
  const layout = {
    margin: { t: 16, r: 16, b: 64, l: 64 },
    xaxis: { type: "category", automargin: true, title: { text: chartText(columns[0]) } },
    yaxis: { automargin: true, title: { text: columns.length === 2 ? chartText(columns[1]) : "" } },
    showlegend: columns.length > 2,
    paper_bgcolor: "#fff",
    plot_bgcolor: "#fff",
  };
  window.Plotly.newPlot(box, traces, layout, { displaylogo: false, responsive: true });
}

// --- CSV -----------------------------------------------------------------------

// A text cell that a spreadsheet would take for a formula starts with a quote.
function csvField(value) {
  let text = value === null ? "" : String(value);
  if (typeof value === "string" && /^[=+\-@\t\r]/.test(text) && !NUMBER.test(text)) {
    text = "'" + text;
  }
  return /[",\r\n]/.test(text) ? '"' + text.replace(/"/g, '""') + '"' : text;
}

function csvLink(columns, rows, number) {
  const lines = [columns, ...rows].map((row) => row.map(csvField).join(","));
  const blob = new Blob([lines.join("\r\n") + "\r\n"], { type: "text/csv;charset=utf-8" });
  const link = element("a", "Download CSV", "csv");
  link.href = URL.createObjectURL(blob);
  link.download = `result-${number}.csv`;
  return link;
}

// --- one result ------------------------------------------------------------------

function resultTable(columns, rows) {
  const table = element("table");
  const head = table.createTHead().insertRow();
  for (const name of columns) head.appendChild(element("th", name));
  const body = table.createTBody();
  for (const row of rows) {
    const line = body.insertRow();
    row.forEach((value, c) => {
      const kind = value === null ? "null" : isNumber(value) && c > 0 ? "number" : "";
      line.appendChild(element("td", shown(value), kind));
    });
  }
  const box = element("div", undefined, "table-box");
  box.appendChild(table);
  return box;
}

function showStatement(statement, number) {
  const box = element("article", undefined, "statement");
  box.appendChild(element("h3", `SQL ${number}`));
  box.appendChild(element("pre")).appendChild(element("code", statement.sql));
  if (statement.error !== null) {
    box.appendChild(element("p", `failed: ${statement.error}`, "failed"));
    return box;
  }
  const { columns, rows } = statement;
  if (rows.length === 0) {
    box.appendChild(element("p", "(no rows)", "note"));
    return box;
  }
  box.appendChild(resultTable(columns, rows));
  if (statement.truncated) {
    box.appendChild(element("p", `Only the first ${rows.length} rows were fetched.`, "note"));
  }
  const kind = chartKind(columns, rows);
  if (kind !== null && window.Plotly) {
    const chart = element("div", undefined, "chart");
    chart.dataset.kind = kind;
    box.appendChild(chart);
    // Drawn once the box is in the page, so that Plotly knows its width.
    requestAnimationFrame(() => drawChart(chart, kind, columns, rows));
  }
  box.appendChild(csvLink(columns, rows, number));
  return box;
}

function showAnswer(reply) {
  $("answer").textContent = reply.answer;
  const parts = [`${reply.seconds.toFixed(2)} s`, `model: ${reply.model}`];
  if (reply.tokens !== null) parts.push(`${reply.tokens} tokens`);
  $("meta").textContent = parts.join(" · ");
  showStatements(reply.statements);
  $("result").hidden = false;
}

function showStatements(statements) {
  const list = $("statements");
  list.replaceChildren();
  if (statements.length === 0) {
    list.appendChild(element("p", "The agent ran no SQL.", "note"));
  }
  statements.forEach((statement, i) => list.appendChild(showStatement(statement, i + 1)));
}

function showError(line) {
  $("error").textContent = line;
  $("error").hidden = false;
}

// --- asking ----------------------------------------------------------------------

function addToHistory(question, failed) {
  $("no-history").hidden = true;
  const item = element("li", undefined, failed ? "failed" : "");
  const again = element("button", question);
  again.type = "button";
  again.title = "Ask this again";
  again.addEventListener("click", () => ask(question));
  item.appendChild(again);
  $("history").appendChild(item);
}

function progressLine(progress, started) {
  const seconds = ((Date.now() - started) / 1000).toFixed(0);
  if (!progress.running || progress.step === 0) return `Asking… (${seconds} s)`;
  let doing = "asking the model";
  if (progress.phase === "tool") doing = `running the tool ${progress.tool}`;
  else if (progress.tool) doing = `asking the model, with what ${progress.tool} returned`;
  return `Step ${progress.step}: ${doing}… (${seconds} s)`;
}

async function watchProgress(started, done) {
  while (!done.value) {
    try {
      const response = await fetch("/api/progress", { cache: "no-store" });
      if (response.ok && !done.value) {
        $("progress").textContent = progressLine(await response.json(), started);
      }
    } catch (ignored) {
      // The answer's own request reports a server that went away.
    }
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
}

let asking = false;

async function ask(question) {
  question = question.trim();
  if (asking) return;
  $("error").hidden = true;
  if (!question) {
    showError("Type a question first.");
    return;
  }
  asking = true;
  $("question").value = question;
  $("ask").disabled = true;
  $("result").hidden = true;
  const started = Date.now();
  const done = { value: false };
  $("progress").textContent = progressLine({ running: false }, started);
  $("progress").hidden = false;
  watchProgress(started, done);
  let failed = true;
  try {
    const response = await fetch("/api/ask", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ question }),
    });
    let reply = null;
    try {
      reply = await response.json();
    } catch (ignored) {
      reply = null;
    }
    if (response.ok && reply !== null) {
      showAnswer(reply);
      failed = false;
    } else {
      showError(reply && reply.error ? reply.error : `The server answered with HTTP ${response.status}.`);
      if (reply && Array.isArray(reply.statements) && reply.statements.length > 0) {
        $("answer").textContent = "(no answer)";
        $("meta").textContent = "";
        showStatements(reply.statements);
        $("result").hidden = false;
      }
    }
  } catch (problem) {
    showError(`The page's server cannot be reached: ${problem.message}`);
  } finally {
    // Hidden with the answer; a progress request still out writes nothing
    // once the watch is done, so nothing waits for it.
    done.value = true;
    $("progress").hidden = true;
    $("ask").disabled = false;
    asking = false;
    addToHistory(question, failed);
    $("question").focus();
  }
}

async function showInfo() {
  try {
    const response = await fetch("/api/info");
    const info = await response.json();
    $("about").textContent =
      `Database ${info.database}, model: ${info.model}. ` +
      "The SQL agent answers a question in plain language; its SQL and rows are shown below the answer.";
    const examples = $("examples");
    for (const example of info.examples) {
      const button = element("button", example);
      button.type = "button";
      button.addEventListener("click", () => ask(example));
      examples.appendChild(button);
    }
    examples.hidden = info.examples.length === 0;
  } catch (ignored) {
    // The page still asks; only the description is missing.
  }
}

$("ask-form").addEventListener("submit", (event) => {
  event.preventDefault();
  ask($("question").value);
});
showInfo();
