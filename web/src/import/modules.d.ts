// Types of the modules the import loads that ship none: the part of mammoth's API it uses, and
// the pdfjs parser module it hands to pdfjs as its in-thread worker.
declare module 'mammoth' {
  interface Result {
    value: string;
    messages: { type: string; message: string }[];
  }
  interface Input {
    arrayBuffer?: ArrayBuffer;
    buffer?: Uint8Array;
  }
  const mammoth: {
    convertToHtml(input: Input): Promise<Result>;
    extractRawText(input: Input): Promise<Result>;
  };
  export default mammoth;
}

declare module 'pdfjs-dist/legacy/build/pdf.worker.mjs' {
  export const WorkerMessageHandler: unknown;
}
