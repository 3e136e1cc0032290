// The processing cover and the extracted-text dialog with its context menu. Built on first use,
// styled through element.style (the page's policy refuses markup style attributes) and animated
// with the Web Animations API, so the module carries no style sheet of its own.

type Style = Partial<Record<keyof CSSStyleDeclaration, string>>;

function el<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  props: { id?: string; text?: string; title?: string; style?: Style } = {},
  children: Node[] = [],
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (props.id) node.id = props.id;
  if (props.text !== undefined) node.textContent = props.text;
  if (props.title) node.title = props.title;
  if (props.style) Object.assign(node.style, props.style);
  for (const child of children) node.appendChild(child);
  return node;
}

const pulse = (node: HTMLElement) =>
  node.animate([{ opacity: 1 }, { opacity: 0.5 }, { opacity: 1 }], { duration: 2000, iterations: Infinity });

export interface ProcessingCover {
  show(): void;
  hide(): void;
  readonly element: HTMLElement;
}

export function createProcessingCover(onCancel: () => void): ProcessingCover {
  let cover: HTMLDivElement | null = null;
  const animations: Animation[] = [];
  const build = (): HTMLDivElement => {
    const brain = el("div", { text: "🧠", style: { fontSize: "48px", marginBottom: "16px" } });
    const spinner = el("div", {
      style: {
        width: "100px",
        height: "100px",
        border: "4px solid rgba(255, 255, 255, 0.15)",
        borderTopColor: "#8b5cf6",
        borderRadius: "50%",
        boxSizing: "border-box",
      },
    });
    const line = el("div", {
      text: "Processing with AI...",
      style: { marginTop: "20px", color: "#e2e8f0", fontSize: "16px", fontWeight: "500" },
    });
    const cancel = el("button", {
      id: "aiCancelBtn",
      text: "✕",
      title: "Cancel",
      style: {
        position: "absolute",
        top: "20px",
        right: "20px",
        width: "40px",
        height: "40px",
        borderRadius: "50%",
        border: "1px solid rgba(255, 255, 255, 0.3)",
        background: "rgba(255, 255, 255, 0.1)",
        color: "#ffffff",
        fontSize: "18px",
        cursor: "pointer",
      },
    });
    cancel.addEventListener("click", (event) => {
      event.stopPropagation();
      onCancel();
    });
    const node = el(
      "div",
      {
        id: "aiProcessingOverlay",
        style: {
          position: "fixed",
          inset: "0",
          zIndex: "2147483000",
          display: "none",
          flexDirection: "column",
          alignItems: "center",
          justifyContent: "center",
          background: "rgba(0, 0, 0, 0.7)",
          backdropFilter: "blur(5px)",
          cursor: "wait",
          pointerEvents: "auto",
        },
      },
      [cancel, brain, spinner, line],
    );
    // The cover takes every pointer event: nothing under it is drawn on or selected meanwhile.
    for (const type of ["pointerdown", "pointerup", "mousedown", "mouseup", "click", "dblclick", "wheel"]) {
      node.addEventListener(type, (event) => {
        if (event.target !== cancel) event.stopPropagation();
      });
    }
    node.addEventListener("contextmenu", (event) => {
      event.preventDefault();
      event.stopPropagation();
    });
    document.body.appendChild(node);
    animations.push(pulse(brain), pulse(line));
    animations.push(spinner.animate([{ transform: "rotate(0deg)" }, { transform: "rotate(360deg)" }], { duration: 1000, iterations: Infinity }));
    return node;
  };
  return {
    show() {
      cover ??= build();
      cover.style.display = "flex";
      for (const a of animations) a.play();
    },
    hide() {
      if (!cover) return;
      cover.style.display = "none";
      for (const a of animations) a.pause();
    },
    get element() {
      cover ??= build();
      return cover;
    },
  };
}

export interface TextDialogParts {
  modal: HTMLDivElement;
  content: HTMLDivElement;
  formatted: HTMLTextAreaElement;
  preview: HTMLDivElement;
  closeIcon: HTMLButtonElement;
  closeButton: HTMLButtonElement;
  copyButton: HTMLButtonElement;
  menu: HTMLDivElement;
  menuCopy: HTMLDivElement;
}

const buttonStyle: Style = {
  padding: "8px 16px",
  borderRadius: "8px",
  fontSize: "14px",
  fontWeight: "500",
  cursor: "pointer",
  border: "1px solid rgba(255, 255, 255, 0.15)",
};

export function buildTextDialog(): TextDialogParts {
  const closeIcon = el("button", {
    text: "✕",
    title: "Close",
    style: { background: "none", border: "none", color: "#94a3b8", fontSize: "18px", cursor: "pointer" },
  });
  const header = el(
    "div",
    { style: { display: "flex", justifyContent: "space-between", alignItems: "center", padding: "16px 20px", borderBottom: "1px solid rgba(255, 255, 255, 0.1)" } },
    [el("h3", { text: "Extracted Text:", style: { margin: "0", fontSize: "16px", color: "#f1f5f9" } }), closeIcon],
  );
  const formatted = el("textarea", { id: "aiFormattedText" });
  formatted.hidden = true;
  formatted.readOnly = true;
  const preview = el("div", {
    id: "aiFormattedPreview",
    style: {
      padding: "16px 20px",
      overflow: "auto",
      flex: "1",
      color: "#e2e8f0",
      fontSize: "14px",
      lineHeight: "1.6",
      userSelect: "text",
      webkitUserSelect: "text",
      cursor: "text",
    },
  });
  const closeButton = el("button", { text: "Close", style: { ...buttonStyle, background: "rgba(255, 255, 255, 0.08)", color: "#e2e8f0" } });
  const copyButton = el("button", { style: { ...buttonStyle, background: "#8b5cf6", color: "#ffffff", border: "none" } }, [
    el("span", { text: "📋" }),
    document.createTextNode(" "),
    el("span", { text: "Copy Text" }),
  ]);
  const footer = el(
    "div",
    { style: { display: "flex", justifyContent: "flex-end", gap: "8px", padding: "12px 20px", borderTop: "1px solid rgba(255, 255, 255, 0.1)" } },
    [closeButton, copyButton],
  );
  const content = el(
    "div",
    {
      style: {
        display: "flex",
        flexDirection: "column",
        width: "min(720px, 90vw)",
        maxHeight: "80vh",
        background: "#1e1e2e",
        borderRadius: "12px",
        border: "1px solid rgba(139, 92, 246, 0.4)",
        boxShadow: "0 20px 60px rgba(0, 0, 0, 0.5)",
      },
    },
    [header, formatted, preview, footer],
  );
  const modal = el(
    "div",
    {
      id: "aiTextModal",
      style: {
        position: "fixed",
        inset: "0",
        zIndex: "2147482000",
        display: "none",
        alignItems: "center",
        justifyContent: "center",
        background: "rgba(0, 0, 0, 0.6)",
        cursor: "default",
      },
    },
    [content],
  );
  const menuCopy = el("div", { id: "contextCopyText", style: { padding: "8px 14px", cursor: "pointer", color: "#e2e8f0", fontSize: "13px" } }, [
    el("span", { text: "📋" }),
    document.createTextNode(" "),
    el("span", { text: "Copy" }),
  ]);
  const menu = el(
    "div",
    {
      id: "customContextMenu",
      style: {
        position: "fixed",
        zIndex: "2147483600",
        display: "none",
        background: "#1e1e2e",
        border: "1px solid rgba(255, 255, 255, 0.15)",
        borderRadius: "8px",
        boxShadow: "0 8px 24px rgba(0, 0, 0, 0.4)",
      },
    },
    [menuCopy],
  );
  document.body.append(modal, menu);
  return { modal, content, formatted, preview, closeIcon, closeButton, copyButton, menu, menuCopy };
}
